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

// Every text a route, a saved profile's route or a cloud device names as its node.
void collect_uses(const json::Value& value, std::vector<std::string>& names) {
  if (const json::Object* object = value.if_object()) {
    for (const json::Member& m : *object) {
      if (m.value.is_string() && (m.key == "exit" || m.key == "front" || m.key == "entry" || m.key == "tunnel" ||
                                  m.key == "node")) {
        names.push_back(m.value.as_string());
      }
    }
  }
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
  // A node a route or a cloud device used is never deleted.
  std::vector<std::string> uses;
  if (const json::Value* routes = given->get("routes")) {
    for (const json::Value& route : routes->as_array()) collect_uses(route, uses);
  }
  if (const json::Value* devices = given->get("cloud_devices"); devices != nullptr && devices->is_array()) {
    for (const json::Value& device : devices->as_array()) collect_uses(device, uses);
  }
  const json::Value* before = given->get("nodes");
  for (const std::string& name : uses) {
    if (before->get(name) != nullptr && stored->get(name) == nullptr) __builtin_trap();
  }
  return 0;
}
