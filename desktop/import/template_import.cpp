// The merge of a network template into a copy of the settings. Nothing is returned on a
// failure, so the caller's settings never hold half a template.
#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "desktop/import/network_template.h"
#include "desktop/import/py_text.h"
#include "desktop/import/template_refs.h"
#include "desktop/settings/swap_remove.h"

namespace tarvel::imports {

using settings::AppError;

namespace {

std::unexpected<AppError> refused(std::string text) { return std::unexpected(AppError::refused(std::move(text))); }

// The fallback serves only a missing member; a value that is present, even null, goes to
// template_int, whose error text becomes the refusal.
std::expected<std::int64_t, AppError> port_of(const json::Value* value, std::int64_t fallback) {
  if (value == nullptr) return fallback;
  auto port = template_int(*value);
  if (!port) return refused(std::move(port.error()));
  return *port;
}

// A mapping member's value, or null.
json::Value member_or_null(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member != nullptr ? *member : json::Value();
}

bool has_route_named(const json::Array& routes, const std::string& name) {
  for (const json::Value& route : routes) {
    const json::Value* present = route.get("name");
    if (present != nullptr && present->is_string() && present->as_string() == name) return true;
  }
  return false;
}

// Ports count up from 64-bit values, so one step past the largest may be needed.
json::Value port_value(__int128 port) {
  if (port > INT64_MAX) return json::Value::u64(static_cast<std::uint64_t>(port));
  return json::Value(static_cast<long long>(port));
}

bool has_route_on_port(const json::Array& routes, __int128 port) {
  json::Value wanted = port_value(port);
  for (const json::Value& route : routes) {
    const json::Value* present = route.get("port");
    if (present != nullptr && *present == wanted) return true;
  }
  return false;
}

std::size_t list_length(const json::Value* value) {
  return value != nullptr && value->is_array() ? value->as_array().size() : 0;
}

}  // namespace

// Merges in an order the later steps rely on: nodes first, as routes refer to their final names;
// then the ports in use; then routes, whose final names the smart-routing rules, bindings and
// system-proxy route are mapped to. All changes go to work, so an early return drops them
// together.
std::expected<TemplateImport, AppError> import_network_template(const json::Value& settings,
                                                                const json::Value& document) {
  if (!document.is_object() || !accepted_template_version(document)) return refused(std::string(kTemplateVersionRefused));
  // Route records and a smart-routing record that cannot take the members the merge sets
  // are refused for what they hold, before anything is merged.
  const json::Value* template_routes = document.get("routes");
  if (template_routes != nullptr && template_routes->is_array()) {
    const json::Array& routes = template_routes->as_array();
    for (std::size_t i = 0; i < routes.size(); ++i) {
      // Null is let through because the merge turns it into an empty route; i + 1 makes the number
      // in the message count from 1.
      if (!routes[i].is_object() && !routes[i].is_null()) return refused(fmt::format(kTemplateRouteInvalid, i + 1));
    }
  }
  const json::Value* template_smart = document.get("smart-routing");
  bool has_smart = template_smart != nullptr && template_smart->truthy();
  if (has_smart && !template_smart->is_object()) return refused(std::string(kTemplateSmartRoutingInvalid));

  // Settings that are no object start the merge from an empty document.
  json::Value work = settings.is_object() ? settings : json::Value(json::Object{});
  json::Object& top = work.as_object();
  if (!top.contains("nodes")) top.push_back("nodes", json::Object{});
  if (!top.contains("routes")) top.push_back("routes", json::Array{});
  // The store never loads such a document; refusing keeps the merge from guessing.
  if (!top.find("nodes")->is_object()) return std::unexpected(settings::missing_key_error("nodes"));
  if (!top.find("routes")->is_array()) return std::unexpected(settings::missing_key_error("routes"));

  json::Object node_names;
  if (const json::Value* proxies = document.get("proxies"); proxies != nullptr && proxies->is_array()) {
    for (const json::Value& entry : proxies->as_array()) {
      if (!usable_template_node(entry)) continue;
      std::string tname = text::py_str_utf8(*entry.get("name"));
      json::Object node;
      // The name becomes the key under nodes, and the marker is rebuilt below from "roles" and
      // "expected" alone, so a marker in the template is not taken over.
      for (const auto& [key, value] : entry.as_object()) {
        if (key != "name" && key != "_tarvel" && key != "x-tarvel" && key != "dialer-proxy") node.push_back(key, value);
      }
      if (const json::Value* x = entry.get("x-tarvel"); x != nullptr && x->is_object()) {
        json::Object meta;
        for (std::string_view key : {"roles", "expected"}) {
          if (const json::Value* value = x->get(key)) meta.push_back(std::string(key), *value);
        }
        node.push_back("_tarvel", std::move(meta));
      }
      std::string candidate = tname;
      json::Object& nodes = top.find("nodes")->as_object();
      // Must be built before node is moved into the settings. Leaving out the marker makes two
      // nodes equal when only their roles or expected values differ.
      json::Value plain(strip_node_marker(json::Value(node)));
      // Tries the plain name, then "A (2)", "A (3)" and so on, until a name is free or holds an
      // equal node. An equal node is reused and kept as it is, so importing the same template
      // twice adds no second copy of its nodes.
      for (int n = 2;; ++n) {
        const json::Value* existing = nodes.find(candidate);
        if (existing == nullptr) {
          nodes.push_back(candidate, std::move(node));
          break;
        }
        if (json::Value(strip_node_marker(*existing)) == plain) break;
        candidate = fmt::format("{} ({})", tname, n);
      }
      // Recorded for unchanged and reused names too; when a template name occurs twice, the later
      // entry decides which node the routes are pointed to.
      node_names.set(tname, candidate);
    }
  }

  // The 128-bit type holds every signed and unsigned 64-bit port as it is, so counting past the
  // largest cannot wrap.
  std::set<__int128> used_ports;
  for (const json::Value& route : top.find("routes")->as_array()) {
    const json::Value* port = route.get("port");
    if (port == nullptr) continue;
    if (port->is_u64()) used_ports.insert(port->as_u64());
    if (port->is_i64()) used_ports.insert(port->as_i64());
  }
  if (const json::Value* smart = top.find("smart_routing"); smart != nullptr && smart->is_object()) {
    // Disabled smart routing holds no port, so an imported route may take it.
    if (const json::Value* enabled = smart->get("enabled"); enabled != nullptr && enabled->truthy()) {
      auto port = port_of(smart->get("port"), 7900);
      if (!port) return std::unexpected(port.error());
      used_ports.insert(*port);
    }
  }
  // The template's own smart-routing port is set aside before the routes get theirs: with 7900 for
  // both, the route moves on to 7901 if that is free.
  if (has_smart) {
    auto port = port_of(template_smart->get("port"), 7900);
    if (!port) return std::unexpected(port.error());
    used_ports.insert(*port);
  }

  ReferenceRenames route_names;
  std::vector<std::string> imported;
  if (template_routes != nullptr && template_routes->is_array()) {
    for (const json::Value& element : template_routes->as_array()) {
      json::Value r = element;
      if (r.is_null()) r = json::Object{};
      json::Object& route = r.as_object();
      settings::swap_remove(route, "pools");
      for (std::string_view hop : {"front", "entry", "tunnel", "exit"}) {
        json::Value* value = route.find(hop);
        if (value != nullptr && value->truthy()) *value = rename_by_index(node_names, *value);
      }
      if (json::Value* chain = route.find("chain"); chain != nullptr && chain->is_array()) {
        for (json::Value& name : chain->as_array()) name = rename_by_index(node_names, name);
      }
      const json::Object& nodes = top.find("nodes")->as_object();
      // Runs after the renames and against the merged nodes, so a route may also use a node the
      // settings already had.
      for (const std::string& name : route_node_names(route.find("chain"), route.find("front"), route.find("entry"),
                                                      route.find("tunnel"), route.find("exit"))) {
        if (nodes.contains(name)) continue;
        // The message shows the name from the template, before any default or number is applied.
        const json::Value* label = element.get("name");
        return refused(fmt::format("模板链路「{}」引用的节点不存在：{}", label != nullptr ? text::py_str_utf8(*label) : "None",
                                   name));
      }
      const json::Value* given_name = route.find("name");
      std::string base = given_name != nullptr && given_name->truthy() ? text::py_str_utf8(*given_name)
                                                                        : std::string(kImportedRouteName);
      json::Array& routes = top.find("routes")->as_array();
      std::string candidate = base;
      for (int n = 2; has_route_named(routes, candidate); ++n) candidate = fmt::format("{} ({})", base, n);
      route.set("name", candidate);
      const json::Value* given_port = route.find("port");
      // A missing or falsy port starts at 7901. With 7901 and 7902 in use the route gets 7903, and
      // adding that to the set keeps the next route off it.
      __int128 port = 7901;
      if (given_port != nullptr && given_port->truthy()) {
        auto wanted = port_of(given_port, 7901);
        if (!wanted) return std::unexpected(wanted.error());
        port = *wanted;
      }
      while (used_ports.contains(port)) ++port;
      route.set("port", port_value(port));
      used_ports.insert(port);
      routes.push_back(std::move(r));
      // The key is the name as the template wrote it, because the template's other parts refer to
      // the route by that; a missing name is keyed as null.
      route_names[reference_key(member_or_null(element, "name"))] = candidate;
      imported.push_back(candidate);
    }
  }

  if (has_smart) {
    json::Value s = *template_smart;
    json::Object& smart = s.as_object();
    settings::swap_remove(smart, "ordinary_node");
    const json::Value* given_default = smart.find("default");
    // Without a default, "REJECT" is used, which remap_template_target returns unchanged.
    smart.set("default", remap_template_target(route_names, given_default != nullptr ? *given_default : json::Value("REJECT")));
    json::Array rules = remap_rule_targets(route_names, smart.find("rules"));
    smart.set("rules", std::move(rules));
    // Only routes are checked for a clash here, as the set already holds this very port and would
    // always push it on.
    auto wanted = port_of(smart.find("port"), 7900);
    if (!wanted) return std::unexpected(wanted.error());
    __int128 port = *wanted;
    while (has_route_on_port(top.find("routes")->as_array(), port)) ++port;
    smart.set("port", port_value(port));
    // Replaces any smart routing the settings had as a whole; the two are not merged.
    top.set("smart_routing", std::move(s));
  }

  if (!top.contains("bindings")) top.push_back("bindings", json::Array{});
  const json::Value* template_bindings = document.get("bindings");
  if (template_bindings != nullptr && template_bindings->is_array()) {
    for (const json::Value& binding : template_bindings->as_array()) {
      json::Object nb = binding.is_object() ? binding.as_object() : json::Object{};
      nb.set("route", remap_template_target(route_names, member_or_null(binding, "route")));
      const json::Value* process = nb.find("process");
      std::string key = process != nullptr ? text::to_lower(text::py_str_utf8(*process)) : std::string();
      // Settings whose bindings are no list keep them as they are, and the template's bindings are
      // left out.
      json::Array* bindings = top.find("bindings")->if_array();
      if (bindings == nullptr) continue;
      // The new binding replaces those for the same process, compared without case: "App.exe"
      // drops "app.exe". Within the template the last one for a process stays.
      std::erase_if(*bindings, [&](const json::Value& present) {
        const json::Value* name = present.get("process");
        return name != nullptr && name->is_string() && text::to_lower(name->as_string()) == key;
      });
      bindings->emplace_back(std::move(nb));
    }
  }

  // A missing or falsy value leaves the settings' own route as it was.
  if (const json::Value* spr = document.get("system-proxy-route"); spr != nullptr && spr->truthy()) {
    top.set("system_proxy_route", remap_template_target(route_names, *spr));
  }

  // Nodes are counted by distinct template names, reused ones included; rules and bindings are
  // counted as the template lists them.
  std::string summary = fmt::format("已导入模板：{} 条链路、{} 个节点", imported.size(), node_names.size());
  if (has_smart) summary += fmt::format("、{} 条分流规则", list_length(template_smart->get("rules")));
  if (template_bindings != nullptr && template_bindings->truthy()) {
    summary += fmt::format("、{} 个应用绑定", list_length(template_bindings));
  }
  summary += "。";
  return TemplateImport{std::move(work), std::move(summary)};
}

}  // namespace tarvel::imports
