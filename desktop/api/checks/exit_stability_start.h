// The exit-stability check of a subscription: its candidate nodes measured over rounds on a
// worker of their own, one run at a time; its start and its cancel.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

std::expected<json::Value, settings::AppError> start_exit_stability(DesktopApi& api, const json::Value& payload);
// Asks a running check to stop: the document says `stopping` until its worker ends.
std::expected<json::Value, settings::AppError> cancel_exit_stability(DesktopApi& api);

}  // namespace tarvel::api
