#include "desktop/settings/builtin_nodes.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/text/unicode.h"
#include "desktop/settings/subscriptions.h"
#include "tarvel/build_values.h"

namespace tarvel::settings {

namespace {

bool port_is_sample(const json::Value& port) {
  if (port.is_u64()) return port.as_u64() == kSampleNodePort;
  const std::string* text = port.if_string();
  if (text == nullptr) return false;
  std::string_view digits = text::trim_space(*text);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return false;
    value = value * 10 + d;
  }
  return value == kSampleNodePort;
}

bool server_is_sample(const json::Value& server) {
  const std::string* text = server.if_string();
  if (text == nullptr) return false;
  return text::ascii_lower(text::trim_space(*text)) == text::ascii_lower(build_values::sample_node_host);
}

bool is_legacy_sample(const json::Member& node, const std::set<std::string>& owned) {
  if (node.key == builtin_node_name || owned.contains(node.key) || !node.value.is_object()) return false;
  const json::Value* port = node.value.get("port");
  const json::Value* type = node.value.get("type");
  const json::Value* server = node.value.get("server");
  return port != nullptr && port_is_sample(*port) && type != nullptr && type->if_string() != nullptr &&
         type->as_string() == "ss" && server != nullptr && server_is_sample(*server);
}

void redirect(json::Value* member, const std::vector<std::string>& removed) {
  if (member == nullptr || !member->is_string()) return;
  if (std::find(removed.begin(), removed.end(), member->as_string()) != removed.end()) {
    *member = json::Value(builtin_node_name);
  }
}

void redirect_routes(json::Value* routes, const std::vector<std::string>& removed) {
  if (routes == nullptr || !routes->is_array()) return;
  for (json::Value& route : routes->as_array()) {
    if (!route.is_object()) continue;
    for (std::string_view hop : {"front", "entry", "tunnel", "exit"}) redirect(route.get(hop), removed);
    if (json::Value* chain = route.get("chain"); chain != nullptr && chain->is_array()) {
      for (json::Value& name : chain->as_array()) redirect(&name, removed);
    }
  }
}

void redirect_smart_routing(json::Value* smart, const std::vector<std::string>& removed) {
  if (smart != nullptr && smart->is_object()) redirect(smart->get("ordinary_node"), removed);
}

}  // namespace

json::Value builtin_node(const json::Value* marker) {
  json::Object node{
      {"type", json::Value("ss")},
      {"server", json::Value(build_values::sample_node_host)},
      {"port", json::Value::u64(kSampleNodePort)},
      {"cipher", json::Value("chacha20-ietf-poly1305")},
      {"password", json::Value(build_values::sample_node_password)},
  };
  if (marker != nullptr) node.push_back("_tarvel", *marker);
  return json::Value(std::move(node));
}

bool update_builtin_nodes(json::Value& document) {
  const json::Value before = document;
  const std::set<std::string> owned = subscription_node_names(document);
  json::Value* nodes_value = document.get("nodes");
  if (nodes_value == nullptr || !nodes_value->is_object()) return false;
  json::Object& nodes = nodes_value->as_object();

  std::vector<std::string> removed;
  for (const json::Member& node : nodes) {
    if (is_legacy_sample(node, owned)) removed.push_back(node.key);
  }

  std::optional<json::Value> marker;
  if (const json::Value* current = nodes.find(builtin_node_name); current != nullptr && current->is_object()) {
    if (const json::Value* m = current->get("_tarvel")) marker = *m;
  }
  if (!marker) {
    for (const std::string& name : removed) {
      if (const json::Value* m = nodes.find(name)->get("_tarvel")) {
        marker = *m;
        break;
      }
    }
  }
  json::Value node = builtin_node(marker ? &*marker : nullptr);

  for (const std::string& name : removed) nodes.erase(name);
  nodes.set(std::string(builtin_node_name), std::move(node));

  if (!removed.empty()) {
    redirect_routes(document.get("routes"), removed);
    redirect_smart_routing(document.get("smart_routing"), removed);
    if (json::Value* profiles = document.get("network_profiles"); profiles != nullptr && profiles->is_array()) {
      for (json::Value& profile : profiles->as_array()) {
        json::Value* config = profile.get("config");
        if (config == nullptr || !config->is_object()) continue;
        redirect_routes(config->get("routes"), removed);
        redirect_smart_routing(config->get("smart_routing"), removed);
      }
    }
    if (json::Value* devices = document.get("cloud_devices"); devices != nullptr && devices->is_array()) {
      for (json::Value& device : devices->as_array()) {
        if (device.is_object()) redirect(device.get("node"), removed);
      }
    }
  }
  return !(document == before);
}

}  // namespace tarvel::settings
