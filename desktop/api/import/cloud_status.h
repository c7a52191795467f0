// The status of a cloud device's user service, read over SSH and kept per device with the
// connection it was read over.
#pragma once

#include <expected>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

// The shell script that reports a cloud device's user service, run after the lines
// `unit=...` and `port=...`; it prints one JSON line without spaces.
std::string_view cloud_status_script();
std::expected<json::Value, settings::AppError> cloud_status_query(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
