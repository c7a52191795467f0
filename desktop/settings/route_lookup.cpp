#include "desktop/settings/route_lookup.h"

#include "common/text/py_str.h"
#include "desktop/settings/route_chains.h"
#include "desktop/settings/swap_remove.h"

namespace tarvel::settings {

namespace {

const json::Value kNull;

const json::Value& member_or_null(const json::Value& v, std::string_view name) {
  const json::Value* m = v.get(name);
  return m != nullptr ? *m : kNull;
}

std::string node_expected(const json::Value& settings, const json::Value* name) {
  if (name == nullptr || !name->is_string()) return "";
  const json::Value* nodes = settings.get("nodes");
  if (nodes == nullptr || !nodes->is_object()) return "";
  const json::Value* node = nodes->get(name->as_string());
  if (node == nullptr || !node->is_object()) return "";
  const json::Value* meta = node->get("_tarvel");
  if (meta == nullptr || !meta->is_object()) return "";
  const json::Value* expected = meta->get("expected");
  if (expected == nullptr) return "";
  return text::py_str_optional(expected);
}

}  // namespace

const json::Value* system_proxy_route_value(const json::Value& settings, std::size_t* position) {
  const json::Value* routes = settings.get("routes");
  if (routes == nullptr || !routes->is_array() || routes->as_array().empty()) return nullptr;
  const json::Value& wanted = member_or_null(settings, "system_proxy_route");
  const json::Array& list = routes->as_array();
  std::size_t found = 0;
  while (found < list.size() && member_or_null(list[found], "name") != wanted) ++found;
  if (found == list.size()) found = 0;
  if (position != nullptr) *position = found;
  return &list[found];
}

std::string route_expected_exit(const json::Value& settings, const json::Value& route) {
  std::vector<std::string> pools = custom_chain_pools(route);
  if (!pools.empty() && !pools.back().empty()) return "";
  if (!route.is_object()) return "";
  const json::Value* expected = route.get("expected");
  const json::Value* chain = route.get("chain");
  const json::Value* mode = route.get("mode");
  bool custom = mode != nullptr && mode->is_string() && mode->as_string() == kCustomChainMode;
  if (json::truthy(chain)) {
    if (json::truthy(expected)) return text::py_str_optional(expected);
    if (custom && chain->is_array() && !chain->as_array().empty()) return node_expected(settings, &chain->as_array().back());
    // Any other chained mode leaves through a hop the route does not name as its exit.
    return "";
  }
  if (json::truthy(expected)) return text::py_str_optional(expected);
  return node_expected(settings, route.get("exit"));
}

std::string guarded_system_proxy_route(const json::Value& settings) {
  const json::Value* routes = settings.get("routes");
  if (routes == nullptr || !routes->is_array()) return "";
  const json::Value& wanted = member_or_null(settings, "system_proxy_route");
  for (const json::Value& route : routes->as_array()) {
    if (member_or_null(route, "name") != wanted) continue;
    const json::Value* mode = route.get("mode");
    if (mode != nullptr && mode->is_string() && mode->as_string() == kFrontVpnMode) return "";
    if (route_expected_exit(settings, route).empty()) return "";
    return text::py_str_optional(route.get("name"));
  }
  return "";
}

void reset_smart_routing_default(json::Value& smart_routing) {
  json::Object* smart = smart_routing.if_object();
  if (smart == nullptr) return;
  swap_remove(*smart, "ordinary_node");
  swap_remove(*smart, "fallback_configured");
  if (json::Value* d = smart->find("default")) *d = json::Value("");
}

void enable_smart_routing(json::Value& settings) {
  json::Object* doc = settings.if_object();
  if (doc == nullptr) return;
  json::Value* smart = doc->find("smart_routing");
  if (smart == nullptr || !smart->is_object()) {
    smart = &doc->set("smart_routing", json::Value(json::Object{{"port", 7900}, {"rules", json::Array{}}}));
  }
  reset_smart_routing_default(*smart);
  smart->as_object().set("enabled", json::Value(true));
}

std::set<std::string> capture_route_names(const json::Value& settings) {
  std::set<std::string> names;
  auto truthy = [&](const json::Value* value) { return value != nullptr && value->truthy(); };
  const json::Value* smart = settings.get("smart_routing");
  bool smart_on = smart != nullptr && truthy(smart->get("enabled"));
  if (truthy(settings.get("single_route")) && !truthy(settings.get("app_capture")) && !smart_on) {
    const json::Value* route = system_proxy_route_value(settings);
    const json::Value* name = route != nullptr ? route->get("name") : nullptr;
    if (name != nullptr && name->is_string()) names.insert(name->as_string());
    return names;
  }
  const json::Value* routes = settings.get("routes");
  if (routes == nullptr || !routes->is_array()) return names;
  for (const auto& route : routes->as_array()) {
    const json::Value* name = route.get("name");
    if (name != nullptr && name->is_string()) names.insert(name->as_string());
  }
  return names;
}

}  // namespace tarvel::settings
