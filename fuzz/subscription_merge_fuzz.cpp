// A settings document, an address and a provider's node list, as one JSON object
// {"settings": ..., "url": ..., "nodes": {...}}, through the merge.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.h"
#include "desktop/import/subscription_merge.h"

namespace {

using namespace tarvel;

// The texts a route names as its hops and in its chain.
void collect_route_uses(const json::Value& route, std::vector<std::string>& names) {
  for (std::string_view hop : {"front", "entry", "tunnel", "exit"}) {
    const json::Value* value = route.get(hop);
    if (value != nullptr && value->is_string()) names.push_back(value->as_string());
  }
  const json::Value* chain = route.get("chain");
  if (chain == nullptr || !chain->is_array()) return;
  for (const json::Value& element : chain->as_array()) {
    if (element.is_string()) names.push_back(element.as_string());
  }
}

void collect_routes_uses(const json::Value* routes, std::vector<std::string>& names) {
  if (routes == nullptr || !routes->is_array()) return;
  for (const json::Value& route : routes->as_array()) collect_route_uses(route, names);
}

// Every node the merge must keep: the routes' and the saved profiles' routes' hops and
// chains, and the cloud devices' nodes.
std::vector<std::string> collect_uses(const json::Value& settings) {
  std::vector<std::string> names;
  collect_routes_uses(settings.get("routes"), names);
  if (const json::Value* profiles = settings.get("network_profiles"); profiles != nullptr && profiles->is_array()) {
    for (const json::Value& profile : profiles->as_array()) {
      const json::Value* config = profile.get("config");
      if (config != nullptr && config->is_object()) collect_routes_uses(config->get("routes"), names);
    }
  }
  if (const json::Value* devices = settings.get("cloud_devices"); devices != nullptr && devices->is_array()) {
    for (const json::Value& device : devices->as_array()) {
      const json::Value* node = device.get("node");
      if (node != nullptr && node->is_string()) names.push_back(node->as_string());
    }
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = json::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input || !input->is_object()) return 0;
  const json::Value* url = input->get("url");
  const json::Value* nodes = input->get("nodes");
  const json::Value* given = input->get("settings");
  if (url == nullptr || !url->is_string() || nodes == nullptr || !nodes->is_object() || given == nullptr) return 0;
  json::Value settings = *given;
  auto merged = imports::refresh_subscription(settings, url->as_string(), nodes->as_object(), 0);
  if (!merged) {
    if (merged.error().message.empty()) __builtin_trap();
    return 0;
  }
  if (!merged->record.count.get() || *merged->record.count.get() != nodes->as_object().size()) __builtin_trap();
  const json::Array& list = settings.get("subscriptions")->as_array();
  if (merged->index >= list.size()) __builtin_trap();
  // Every provider node is stored under its local name.
  const auto* mapping = merged->record.nodes.get();
  if (mapping == nullptr) __builtin_trap();
  const json::Value* stored = settings.get("nodes");
  for (const json::Member& m : nodes->as_object()) {
    auto entry = std::find_if(mapping->begin(), mapping->end(), [&](const auto& e) { return e.name == m.key; });
    if (entry == mapping->end()) __builtin_trap();
    const std::string* local = entry->value.get();
    if (stored->get(local != nullptr ? *local : std::string()) == nullptr) __builtin_trap();
  }
  // A node a route, a saved profile's route or a cloud device used is never deleted.
  const json::Value* before = given->get("nodes");
  for (const std::string& name : collect_uses(*given)) {
    if (before->get(name) != nullptr && stored->get(name) == nullptr) __builtin_trap();
  }
  return 0;
}
