// The local Claude view: the scan of its traces and the opening of a place it found.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

// Runs the five scan steps in order; the report is the result.
json::Value preview_local_claude(DesktopApi& api);
// Shows the place the scan found under `id` (a file or folder selected in its folder, or
// the system's settings page); a place gone since reads "该位置已不存在，请重新检测。".
std::expected<json::Value, settings::AppError> local_claude_open(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
