// The exit comparison (`ip111`) and the all-checks task of the exit panel.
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

}  // namespace tarvel::api
