// The exit-stability check of a subscription: its candidate nodes measured over rounds on a
// worker of their own, one run at a time.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

std::expected<json::Value, settings::AppError> start_exit_stability(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
