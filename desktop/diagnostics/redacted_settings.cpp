#include "desktop/diagnostics/redacted_settings.h"

#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/text/ip_address.h"
#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "desktop/diagnostics/redaction.h"
#include "desktop/settings/profile_path.h"
#include "desktop/settings/secret_protection.h"

namespace tarvel::diagnostics {
namespace {

const json::Value* object_member(const json::Value& value, std::string_view name) {
  const json::Value* found = value.get(name);
  return found != nullptr && found->is_object() ? found : nullptr;
}

const json::Value* array_member(const json::Value& value, std::string_view name) {
  const json::Value* found = value.get(name);
  return found != nullptr && found->is_array() ? found : nullptr;
}

void add_address(const json::Value* candidate, std::set<std::string>& out) {
  if (candidate == nullptr || !candidate->is_string()) return;
  std::string_view text = candidate->as_string();
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  if (auto address = text::parse_ip_address(text)) out.insert(address->to_string());
}

const json::Value* node_server(const json::Value* nodes, const json::Value* name) {
  if (nodes == nullptr || name == nullptr || !name->is_string()) return nullptr;
  const json::Value* node = object_member(*nodes, name->as_string());
  return node != nullptr ? node->get("server") : nullptr;
}

void add_route(const json::Value& route, const json::Value* nodes, std::set<std::string>& out) {
  add_address(route.get("expected"), out);
  add_address(node_server(nodes, route.get("exit")), out);
  if (const json::Value* chain = array_member(route, "chain"); chain != nullptr && !chain->as_array().empty()) {
    add_address(node_server(nodes, &chain->as_array().back()), out);
  }
}

json::Value apply_value_rule(const json::Value& value, const std::set<std::string>& addresses) {
  auto mapped = settings::map_json_values(
      value, std::nullopt,
      [&](std::optional<std::string_view> name, const json::Value& scalar) -> std::expected<json::Value, settings::AppError> {
        if (scalar.is_null()) return scalar;
        if (settings::is_secret_key(name)) {
          if (scalar.is_string() && scalar.as_string().empty()) return scalar;
          return json::Value(kHidden);
        }
        if (!scalar.is_string()) return scalar;
        if ((name && *name == "expected") || addresses.contains(scalar.as_string())) {
          return json::Value(mask_ip_text(scalar.as_string()));
        }
        return scalar;
      });
  return mapped ? std::move(*mapped) : value;
}

std::uint64_t size_of(const json::Value* value) {
  if (value == nullptr) return 0;
  if (const json::Object* object = value->if_object()) return object->size();
  if (const json::Array* array = value->if_array()) return array->size();
  if (const std::string* text = value->if_string()) return text::code_point_count(*text);
  return 0;
}

}  // namespace

std::set<std::string> collect_exit_addresses(const json::Value& settings) {
  std::set<std::string> out;
  const json::Value* nodes = object_member(settings, "nodes");
  if (nodes != nullptr) {
    for (const auto& node : nodes->as_object()) {
      const json::Value* meta = node.value.is_object() ? object_member(node.value, "_tarvel") : nullptr;
      if (meta == nullptr) continue;
      add_address(meta->get("expected"), out);
      const json::Value* roles = array_member(*meta, "roles");
      if (roles != nullptr) {
        for (const json::Value& role : roles->as_array()) {
          if (role.is_string() && role.as_string() == "exit") {
            add_address(node.value.get("server"), out);
            break;
          }
        }
      }
    }
  }
  if (const json::Value* routes = array_member(settings, "routes")) {
    for (const json::Value& route : routes->as_array()) add_route(route, nodes, out);
  }
  if (const json::Value* profiles = array_member(settings, "network_profiles")) {
    for (const json::Value& profile : profiles->as_array()) {
      const json::Value* config = object_member(profile, "config");
      const json::Value* routes = config != nullptr ? array_member(*config, "routes") : nullptr;
      if (routes == nullptr) continue;
      for (const json::Value& route : routes->as_array()) add_route(route, nodes, out);
    }
  }
  return out;
}

json::Value redacted_settings_json(const json::Value& settings) {
  std::set<std::string> addresses = collect_exit_addresses(settings);
  json::Object out;
  if (const json::Object* members = settings.if_object()) {
    for (const auto& member : *members) {
      if (member.key == "nodes" || member.key == "routes" || member.key == "bindings" ||
          member.key == "subscriptions") {
        continue;
      }
      out.push_back(member.key, member.value);
    }
  }
  json::Object nodes;
  if (const json::Value* given = object_member(settings, "nodes")) {
    for (const auto& node : given->as_object()) nodes.push_back(node.key, apply_value_rule(node.value, addresses));
  }
  json::Array routes;
  if (const json::Value* given = array_member(settings, "routes")) {
    for (const json::Value& route : given->as_array()) routes.push_back(apply_value_rule(route, addresses));
  }
  json::Array bindings;
  if (const json::Value* given = array_member(settings, "bindings")) {
    for (const json::Value& binding : given->as_array()) {
      json::Object copy = binding.is_object() ? binding.as_object() : json::Object{};
      const json::Value* process = copy.find("process");
      std::string text = process != nullptr ? settings::escape_profile_path(text::py_str(*process)) : std::string();
      copy.set("process", std::move(text));
      bindings.push_back(std::move(copy));
    }
  }
  json::Array subscriptions;
  if (const json::Value* given = array_member(settings, "subscriptions")) {
    for (const json::Value& subscription : given->as_array()) {
      json::Object copy;
      if (const json::Object* members = subscription.if_object()) {
        for (const auto& member : *members) {
          if (member.key != "url" && member.key != "nodes") copy.push_back(member.key, member.value);
        }
      }
      const json::Value* url = subscription.get("url");
      std::optional<std::string> host = url != nullptr && url->is_string() ? url_host(url->as_string()) : std::nullopt;
      copy.push_back("url", fmt::format("https://{}/{}", host.value_or("?"), kHidden));
      copy.push_back("nodes", json::Value::u64(size_of(subscription.get("nodes"))));
      subscriptions.push_back(std::move(copy));
    }
  }
  out.push_back("nodes", std::move(nodes));
  out.push_back("routes", std::move(routes));
  out.push_back("bindings", std::move(bindings));
  out.push_back("subscriptions", std::move(subscriptions));
  return out;
}

}  // namespace tarvel::diagnostics
