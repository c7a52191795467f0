#include "desktop/import/network_template.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/sys/clock.h"
#include "common/text/py_str.h"
#include "desktop/settings/swap_remove.h"

namespace tarvel::imports {

bool accepted_template_version(const json::Value& document) {
  const json::Value* version = document.get("tarvel-template");
  if (version == nullptr) return false;
  if (version->is_bool()) return version->as_bool();
  if (version->is_u64()) return version->as_u64() == 1;
  if (version->is_double()) return version->as_double() == 1.0;
  return false;
}

bool usable_template_node(const json::Value& entry) {
  if (!entry.is_object()) return false;
  for (std::string_view key : {"server", "port", "type", "name"}) {
    const json::Value* member = entry.get(key);
    if (member == nullptr || !member->truthy()) return false;
  }
  return true;
}

NetworkTemplateBuilder new_template_builder(bool include_secrets) {
  NetworkTemplateBuilder builder;
  builder.include_secrets = include_secrets;
  return builder;
}

void template_node_entry(NetworkTemplateBuilder& builder, const std::string& name, const json::Value* node) {
  if (node == nullptr || node->is_null() || builder.nodes.contains(name)) return;
  json::Object entry{{"name", name}};
  if (const json::Object* members = node->if_object()) {
    for (const auto& [key, value] : *members) {
      if (key != "_tarvel") entry.set(key, value);
    }
  }
  const json::Value* stored_meta = node->get("_tarvel");
  json::Value meta = stored_meta != nullptr && stored_meta->truthy() ? *stored_meta : json::Value(json::Object{});
  if (meta.is_object()) {
    const json::Value* roles = meta.get("roles");
    const json::Value* expected = meta.get("expected");
    bool has_roles = roles != nullptr && roles->truthy();
    bool has_expected = expected != nullptr && expected->truthy();
    if (has_roles || has_expected) {
      json::Object x;
      if (has_roles) x.push_back("roles", *roles);
      if (has_expected) x.push_back("expected", *expected);
      entry.push_back("x-tarvel", std::move(x));
    }
  }
  if (!builder.include_secrets) {
    for (std::string_view key : kCredentialMembers) entry.erase(key);
  }
  builder.nodes.push_back(name, std::move(entry));
}

std::optional<std::string> route_for_chain(NetworkTemplateBuilder& builder, const std::vector<std::string>& names,
                                           std::string_view label, const json::Object& source_nodes) {
  if (names.empty()) return std::string("DIRECT");
  if (auto cached = builder.chain_routes.find(names); cached != builder.chain_routes.end()) return cached->second;
  for (const std::string& name : names) {
    const json::Value* value = source_nodes.find(name);
    if (value == nullptr || !value->truthy()) {
      template_node_entry(builder, name, nullptr);
      continue;
    }
    json::Value copy = *value;
    if (json::Object* members = copy.if_object()) members->erase("dialer-proxy");
    template_node_entry(builder, name, &copy);
  }
  for (const std::string& name : names) {
    if (!builder.nodes.contains(name)) return std::nullopt;
  }
  const std::string& last = names.back();
  std::string base = label.empty() || label == last ? last : fmt::format("{} · {}", label, last);
  auto taken = [&](const std::string& candidate) {
    return std::any_of(builder.routes.begin(), builder.routes.end(), [&](const json::Value& route) {
      const json::Value* name = route.get("name");
      return name != nullptr && name->is_string() && name->as_string() == candidate;
    });
  };
  std::string candidate = base;
  for (int n = 2; taken(candidate); ++n) candidate = fmt::format("{} ({})", base, n);
  json::Array chain;
  for (const std::string& name : names) chain.emplace_back(name);
  std::uint64_t port = 7901 + builder.routes.size();
  builder.routes.emplace_back(json::Object{{"name", candidate},
                                           {"mode", "自定义链路"},
                                           {"chain", std::move(chain)},
                                           {"entry", names.front()},
                                           {"exit", last},
                                           {"port", port}});
  builder.chain_routes[names] = candidate;
  return candidate;
}

std::vector<std::string> route_node_names(const json::Value* chain, const json::Value* front, const json::Value* entry,
                                          const json::Value* tunnel, const json::Value* exit) {
  std::vector<std::string> names;
  if (chain != nullptr && chain->is_array() && !chain->as_array().empty()) {
    for (const json::Value& element : chain->as_array()) names.push_back(text::py_str_utf8(element));
    return names;
  }
  for (const json::Value* hop : {front, entry, tunnel, exit}) {
    if (hop != nullptr && hop->truthy()) names.push_back(text::py_str_utf8(*hop));
  }
  return names;
}

json::Value render_template_sections(std::string_view source, json::Object nodes, json::Value routes,
                                     json::Value smart_routing, json::Value bindings, json::Value system_proxy_route) {
  sys::LocalTime now = sys::local_now();
  std::string time =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", now.year, now.month, now.day, now.hour, now.minute);
  json::Array proxies;
  proxies.reserve(nodes.size());
  for (auto& member : nodes.members()) proxies.push_back(std::move(member.value));
  json::Object doc;
  doc.push_back("tarvel-template", 1);
  doc.push_back("name", fmt::format("{} 网络复刻 · {}", source, time));
  doc.push_back("source", std::string(source));
  doc.push_back("proxies", std::move(proxies));
  doc.push_back("routes", std::move(routes));
  if (smart_routing.truthy()) doc.push_back("smart-routing", std::move(smart_routing));
  if (bindings.truthy()) doc.push_back("bindings", std::move(bindings));
  if (system_proxy_route.truthy()) doc.push_back("system-proxy-route", std::move(system_proxy_route));
  return doc;
}

std::expected<json::Value, settings::AppError> export_network_template(const json::Value& settings,
                                                                       bool include_secrets) {
  const json::Value* routes = settings.get("routes");
  if (routes == nullptr || !routes->truthy()) {
    return std::unexpected(settings::AppError::refused(std::string(kNoRoutesToExport)));
  }
  NetworkTemplateBuilder builder = new_template_builder(include_secrets);
  const json::Value* nodes = settings.get("nodes");
  if (routes->is_array()) {
    for (const json::Value& route : routes->as_array()) {
      if (!route.is_object()) continue;
      auto names = route_node_names(route.get("chain"), route.get("front"), route.get("entry"), route.get("tunnel"),
                                    route.get("exit"));
      for (const std::string& name : names) {
        const json::Value* node = nodes != nullptr && nodes->is_object() ? nodes->as_object().find(name) : nullptr;
        template_node_entry(builder, name, node);
      }
    }
  }
  const json::Value* smart = settings.get("smart_routing");
  const json::Value* bindings = settings.get("bindings");
  json::Value routes_copy = *routes;
  if (json::Array* list = routes_copy.if_array()) {
    for (json::Value& route : *list) {
      if (json::Object* members = route.if_object()) settings::swap_remove(*members, "pools");
    }
  }
  const json::Value* spr = settings.get("system_proxy_route");
  return render_template_sections("Tarvel", std::move(builder.nodes), std::move(routes_copy),
                                  smart != nullptr && smart->truthy() ? *smart : json::Value(),
                                  bindings != nullptr && bindings->truthy() ? *bindings : json::Value(json::Array{}),
                                  spr != nullptr ? *spr : json::Value(""));
}

}  // namespace tarvel::imports
