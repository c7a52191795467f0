/*
 * Cuts the settings document down to what a core configuration depends on and asks the probe
 * client to build one. core_config_settings copies the chosen members and adds resolved chains to
 * the routes; build_service_settings starts from that copy and also shortens the nodes no route
 * names. generate_core_config sends the first form and unwraps the reply. The caller's document is
 * left unchanged throughout.
 */
#include "desktop/core/config_request.h"

#include <algorithm>
#include <array>
#include <vector>
#include <string_view>

#include "desktop/settings/route_chains.h"

namespace tarvel::core {

namespace {

// Members are copied in this order, not the document's, so reordering them there does not change
// the request text the client remembers answers by. A change to a member not listed here leaves
// that text the same too.
constexpr std::array<std::string_view, 10> kRoutingMembers = {
    "routes",     "nodes",          "bindings", "app_capture",   "tun_scope", "system_proxy_route",
    "single_route", "smart_routing", "exit_guard_enabled", "system_guard_enabled"};

// Two chains a, b and a, c become [["a","b"],["a","c"]].
json::Value combos_value(const settings::Combos& combos) {
  json::Array chains;
  for (const auto& chain : combos) {
    json::Array names;
    for (const auto& name : chain) names.emplace_back(name);
    chains.emplace_back(std::move(names));
  }
  return json::Value(std::move(chains));
}

}  // namespace

json::Value core_config_settings(const json::Value& settings) {
  json::Value routing{json::Object{}};
  const json::Object* document = settings.if_object();
  // Settings that are not an object give an empty object, not an error.
  if (document == nullptr) return routing;
  for (std::string_view key : kRoutingMembers) {
    if (const json::Value* member = document->find(key)) routing.as_object().push_back(std::string(key), *member);
  }
  if (json::Array* routes = routing.as_object().find("routes") ? routing.as_object().find("routes")->if_array() : nullptr) {
    for (json::Value& route : *routes) {
      // Resolved against the full settings, while the result is written into the copied route. A
      // route without a result gets no combos set here.
      auto combos = settings::route_combos(settings, route);
      if (combos && route.is_object()) route.as_object().set("combos", combos_value(*combos));
    }
  }
  return routing;
}

json::Value build_service_settings(const json::Value& settings) {
  json::Value routing = core_config_settings(settings);
  // Holds JSON values, so a name of the wrong type can be stored and simply equals no node key.
  std::vector<json::Value> used;
  if (const json::Value* routes = settings.get("routes"); routes != nullptr && routes->is_array()) {
    for (const json::Value& route : routes->as_array()) {
      if (const json::Value* chain = route.get("chain"); chain != nullptr && chain->is_array()) {
        for (const json::Value& name : chain->as_array()) used.push_back(name);
      }
      for (const char* role : {"entry", "front", "tunnel", "exit"}) {
        const json::Value* name = route.get(role);
        // An absent role adds a null, which matches no node name.
        used.push_back(name != nullptr ? *name : json::Value());
      }
    }
  }
  json::Object table;
  if (const json::Value* nodes = settings.get("nodes"); nodes != nullptr && nodes->is_object()) {
    for (const auto& node : nodes->as_object()) {
      json::Value name(node.key);
      if (std::find(used.begin(), used.end(), name) != used.end()) {
        table.push_back(node.key, node.value);
        continue;
      }
      // A node no route names keeps just its address: {"server":"h","port":1,"x":2} becomes
      // {"server":"h","port":1}. An absent member is written as null.
      const json::Value* server = node.value.get("server");
      const json::Value* port = node.value.get("port");
      json::Object reduced;
      reduced.push_back("server", server != nullptr ? *server : json::Value());
      reduced.push_back("port", port != nullptr ? *port : json::Value());
      table.push_back(node.key, json::Value(std::move(reduced)));
    }
  }
  // Set even when the document has no usable nodes; the table is then an empty object.
  if (routing.is_object()) routing.as_object().set("nodes", json::Value(std::move(table)));
  return routing;
}

std::expected<json::Value, AppError> generate_core_config(ConfigClient& client, const json::Value& settings,
                                                          bool diagnostic) {
  // Both extras are part of the remembered request, so diagnostic and ordinary configurations are
  // kept apart.
  json::Object extras{{"device", json::Value("TarvelTun")}, {"diagnostic", json::Value(diagnostic)}};
  auto reply = client.request("build", core_config_settings(settings), extras);
  if (!reply) return std::unexpected(reply.error());
  // Error replies have already become a failure in request; a reply without a config member ends
  // in the internal error below.
  if (json::Object* members = reply->if_object()) {
    if (json::Value* config = members->find("config")) return std::move(*config);
  }
  return std::unexpected(AppError::internal("KeyError: 'config'"));
}

std::expected<json::Value, AppError> generate_core_config(const json::Value& settings, bool diagnostic) {
  return generate_core_config(config_client(), settings, diagnostic);
}

}  // namespace tarvel::core
