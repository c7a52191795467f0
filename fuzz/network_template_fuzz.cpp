// A settings document and a network template, as one JSON object {"settings": ...,
// "document": ...}, through the import, and the result back through the export.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/json/reader.h"
#include "desktop/import/network_template.h"

namespace {

using namespace tarvel;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = json::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input || !input->is_object()) return 0;
  const json::Value* settings = input->get("settings");
  const json::Value* document = input->get("document");
  if (settings == nullptr || document == nullptr) return 0;
  auto merged = imports::import_network_template(*settings, *document);
  if (!merged) {
    if (merged.error().message.empty()) __builtin_trap();
    return 0;
  }
  const json::Value* routes = merged->settings.get("routes");
  const json::Value* nodes = merged->settings.get("nodes");
  if (routes == nullptr || !routes->is_array() || nodes == nullptr || !nodes->is_object()) __builtin_trap();
  // The routes already there stay first and unchanged.
  const json::Value* before = settings->get("routes");
  std::size_t kept = before != nullptr && before->is_array() ? before->as_array().size() : 0;
  if (routes->as_array().size() < kept) __builtin_trap();
  for (std::size_t i = 0; i < kept; ++i) {
    if (!(routes->as_array()[i] == before->as_array()[i])) __builtin_trap();
  }
  // Every added route has a name, a port no other added route has, and nodes that exist.
  std::set<std::string> ports;
  for (std::size_t i = kept; i < routes->as_array().size(); ++i) {
    const json::Value& route = routes->as_array()[i];
    const json::Value* name = route.get("name");
    const json::Value* port = route.get("port");
    if (name == nullptr || !name->is_string() || name->as_string().empty()) __builtin_trap();
    if (port == nullptr || !port->is_integer()) __builtin_trap();
    if (!ports.insert(port->is_u64() ? std::to_string(port->as_u64()) : std::to_string(port->as_i64())).second) {
      __builtin_trap();
    }
    for (const std::string& node : imports::route_node_names(route.get("chain"), route.get("front"), route.get("entry"),
                                                             route.get("tunnel"), route.get("exit"))) {
      if (!nodes->as_object().contains(node)) __builtin_trap();
    }
  }
  (void)imports::export_network_template(merged->settings, false);
  return 0;
}
