// The exit comparison (`ip111`), the all-checks task of the exit panel and the routes' exit
// details.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

// The client substitute report of a check thread that ended abnormally.
json::Value client_thread_failed_report();

std::expected<json::Value, settings::AppError> check_exit_mismatch(DesktopApi& api, const json::Value& payload);
std::expected<json::Value, settings::AppError> run_all_checks(DesktopApi& api, const json::Value& payload);
// The exit location of each running route whose exit address the page sent, looked up on a
// few workers at once.
std::expected<json::Value, settings::AppError> route_exit_details(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
