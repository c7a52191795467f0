// Lookups of a route in the settings document held as a JSON value.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "common/json/value.h"

namespace tarvel::settings {

// The route named by `system_proxy_route` (JSON value equality, missing counting as
// null), else the first route; null when there are no routes. `position`, when given,
// receives the route's index.
const json::Value* system_proxy_route_value(const json::Value& settings, std::size_t* position = nullptr);

// The routes whose traffic the running core carries: in single-route mode without app
// capture or smart routing only the system-proxy route, else every named route.
std::set<std::string> capture_route_names(const json::Value& settings);

// The text of the route's expected exit address, or empty when it has none.
std::string route_expected_exit(const json::Value& settings, const json::Value& route);

// The name of the first route named by `system_proxy_route` when that route is not of the
// mode "前置+VPN" and has an expected exit; else the empty text.
std::string guarded_system_proxy_route(const json::Value& settings);

// Smart routing switched on, with the default target and the per-node choices cleared.
void enable_smart_routing(json::Value& settings);
void reset_smart_routing_default(json::Value& smart_routing);

}  // namespace tarvel::settings
