// The route health check: requests queued by (route generation, route name), checked in
// passes of up to four routes at a time by the first caller that finds no worker.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

inline constexpr std::string_view kEnableSystemProxyFirst = "请先开启系统代理。";

// The core runs, and its TUN adapter is up or the system proxy still carries the applied
// endpoint. Also what the watchdog tests before it sends a scheduled check.
bool health_check_precondition(DesktopApi& api);

// The precondition, the same route generation and no quit under way; called with the
// state lock held.
bool health_check_valid(DesktopApi& api, std::uint64_t generation);

std::expected<json::Value, settings::AppError> check_routes_health(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
