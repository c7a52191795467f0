// The route a check runs on: which route the payload names and where its local port is.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::clients {

inline constexpr std::string_view kStartRouteFirst = "请先启动链路。";
inline constexpr std::string_view kPickCheckRoute = "请选择检测链路。";

struct CheckTarget {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string name;
  std::string expected;  // the route's expected exit, empty for a front+VPN route
};

// The route named by `via` (an object of kind "route") or else by `route`, when the core
// runs and carries it.
std::expected<CheckTarget, settings::AppError> resolve_check_route(const json::Value& settings, bool core_running,
                                                                   const json::Value& payload);

// {"host", "port", "name", "expected"}.
json::Value check_target_json(const CheckTarget& target);

}  // namespace tarvel::clients
