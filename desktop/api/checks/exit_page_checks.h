// The exit fingerprint and AI platform checks of a started route, with their progress to
// the page.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

std::expected<json::Value, settings::AppError> check_exit_fingerprint(DesktopApi& api, const json::Value& payload);
std::expected<json::Value, settings::AppError> probe_platforms(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
