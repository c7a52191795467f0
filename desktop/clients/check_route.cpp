/*
 * Turns a payload naming a route into the endpoint and expected exit that later checks work on, or
 * into an error. resolve_check_route tests the shape of `via` first, then the running core, the
 * settings' routes and the set of capture routes, so the first failing stage picks the message.
 */
#include "desktop/clients/check_route.h"

#include "desktop/settings/parse_port.h"
#include "desktop/settings/route_lookup.h"

namespace tarvel::clients {

using settings::AppError;

namespace {

constexpr std::string_view kRouteOnly = "出口检测只支持已启动的链路。";
constexpr std::string_view kRouteNotStarted = "该链路未启动。";
constexpr std::string_view kFrontVpn = "前置+VPN";

std::unexpected<AppError> refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }

}  // namespace

std::expected<CheckTarget, AppError> resolve_check_route(const json::Value& settings, bool core_running,
                                                         const json::Value& payload) {
  const json::Value* name = payload.get("route");
  // A truthy `via` replaces `route` altogether; its kind must be "route", and a `via` that is not
  // an object is refused.
  if (const json::Value* via = payload.get("via"); via != nullptr && via->truthy()) {
    const json::Value* kind = via->is_object() ? via->get("kind") : nullptr;
    if (kind == nullptr || *kind != json::Value("route")) return refused(kRouteOnly);
    name = via->get("name");
  }
  if (!core_running) return refused(kStartRouteFirst);
  const json::Value* route = nullptr;
  if (const json::Value* routes = settings.get("routes"); routes != nullptr && routes->is_array() && name != nullptr &&
                                                          name->is_string()) {
    for (const auto& entry : routes->as_array()) {
      const json::Value* entry_name = entry.get("name");
      // With duplicate names the first entry wins.
      if (entry_name != nullptr && *entry_name == *name) {
        route = &entry;
        break;
      }
    }
  }
  if (route == nullptr) return refused(kPickCheckRoute);
  // `name` is known to be text here, because a route is found only under a string name.
  if (!settings::capture_route_names(settings).contains(name->as_string())) return refused(kRouteNotStarted);
  auto port = settings::parse_port(route->get("port"));
  if (!port) return std::unexpected(port.error());
  CheckTarget target;
  target.port = *port;
  target.name = name->as_string();
  const json::Value* mode = route->get("mode");
  // A route in this mode keeps an empty expected exit, which review_capture_path answers with its
  // "exit" finding if it gets that far.
  if (mode == nullptr || *mode != json::Value(kFrontVpn)) target.expected = settings::route_expected_exit(settings, *route);
  return target;
}

json::Value check_target_json(const CheckTarget& target) {
  return json::Object{{"host", target.host},
                      {"port", json::Value::u64(target.port)},
                      {"name", target.name},
                      {"expected", target.expected}};
}

}  // namespace tarvel::clients
