/*
 * Turns edit payloads into changes of the stored route list. Both entry points work on a local
 * settings value and hand it to verify_and_commit as their last step, so a refusal before that
 * point commits nothing. Saving settles the hops first, then adds a new exit node if the form
 * brings one, then checks the exit, and only after that builds the route record. A rename is
 * carried into the places that refer to routes by name, while a deletion is refused as long as
 * bindings or smart rules still do.
 */
#include "desktop/api/editing/route_editing.h"

#include <fmt/format.h>

#include "common/text/unicode.h"
#include "desktop/api/state/commit.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/editing/node_editing.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/settings/nodes.h"
#include "desktop/settings/parse_port.h"
#include "desktop/settings/route_chains.h"
#include "desktop/settings/routes.h"

namespace tarvel::api {

namespace {

// Compared with the payload's mode and also stored as the route's mode. A payload sent with any
// other text has its `chain` and `pools` ignored.
inline constexpr std::string_view kCustomChain = "自定义链路";

AppError refuse(std::string text) { return AppError::refused(std::move(text)); }

// The static null lets callers compare a missing member without a pointer test and keeps the
// returned reference valid after the call. Otherwise the reference points into `value`, which must
// outlive it.
const json::Value& member_or_null(const json::Value& value, std::string_view key) {
  static const json::Value null;
  const json::Value* member = value.get(key);
  return member != nullptr ? *member : null;
}

// Trimming matters for groups: an element of nothing but spaces becomes empty and so reads as "no
// group".
std::string element_text(const json::Value& value) { return std::string(text::trim_space(display_text(value))); }

// The group hops of a custom chain: each hop drawn from its group, or its fixed node.
struct Chain {
  // `hops` and `pools` have the same length and match by index. An empty entry in `pools` marks a
  // hop with a fixed node; `pooled` is set once one entry is not empty.
  std::vector<std::string> hops;
  std::vector<std::string> pools;
  bool pooled = false;
};

// An empty chain is refused, so callers may use front() and back() on the result. `pools` may be
// absent or shorter than `chain`: with chain ["A", "B"] and pools ["g1"], the first hop belongs to
// g1 and the second is the fixed node B.
std::expected<Chain, AppError> read_chain(const json::Value& settings, const json::Value& payload) {
  const json::Value& chain = member_or_null(payload, "chain");
  if (!chain.is_array() || chain.as_array().empty()) return std::unexpected(refuse("请添加链路节点。"));
  const json::Value& pools = member_or_null(payload, "pools");
  const json::Array* pool_list = pools.if_array();
  Chain out;
  for (std::size_t i = 0; i < chain.as_array().size(); ++i) {
    std::string hop = element_text(chain.as_array()[i]);
    std::string group = pool_list != nullptr && pool_list->size() > i ? element_text((*pool_list)[i]) : "";
    if (!group.empty()) {
      out.pooled = true;
      bool known = false;
      if (const json::Value* groups = settings.get("resource_groups"); groups != nullptr && groups->is_array()) {
        for (const auto& entry : groups->as_array()) {
          const json::Value* id = entry.get("id");
          known = known || (id != nullptr && id->is_string() && id->as_string() == group);
        }
      }
      // Looked up before the members, so that a deleted group and a group without nodes give
      // different messages. Hops are counted from 1 for the user.
      if (!known) return std::unexpected(refuse(fmt::format("第 {} 跳的分组已删除，请重新选择分组。", i + 1)));
      auto members = group_members(settings.get("nodes"), group);
      if (members.empty()) {
        return std::unexpected(refuse(fmt::format("第 {} 跳的分组「{}」里还没有节点，请先在「代理」中添加。", i + 1,
                                                  resource_group_name(settings, group))));
      }
      bool member = false;
      // A hop that is still in its group is kept. One that has left it is replaced by the group's
      // first member, so each pooled hop names a node that is in the group now.
      for (const auto& [name, node] : members) member = member || name == hop;
      if (!member) hop = members.front().first;
    }
    out.hops.push_back(std::move(hop));
    out.pools.push_back(std::move(group));
  }
  return out;
}

// Every element of the list at `key` whose `field` equals `from` gets `to`.
void rename_in(json::Value* list, std::string_view field, const json::Value& from, const std::string& to) {
  if (list == nullptr || !list->is_array()) return;
  for (auto& element : list->as_array()) {
    json::Value* value = element.get(field);
    // An element without the field counts as holding null, which agrees with how any_names reads
    // it through member_or_null.
    if (value != nullptr ? *value == from : from.is_null()) {
      if (element.is_object()) element.as_object().set(std::string(field), to);
    }
  }
}

bool any_names(const json::Value* list, std::string_view field, const json::Value& name) {
  if (list == nullptr || !list->is_array()) return false;
  for (const auto& element : list->as_array()) {
    if (member_or_null(element, field) == name) return true;
  }
  return false;
}

json::Value* smart_rules(json::Value& settings) {
  json::Value* smart = settings.get("smart_routing");
  return smart != nullptr ? smart->get("rules") : nullptr;
}

}  // namespace

std::expected<json::Value, AppError> save_route(DesktopApi& api, const json::Value& payload) {
  json::Value settings = *api.settings();
  settings::Route route;
  std::string name = payload_text(payload, "name");
  std::string mode = payload_text(payload, "mode");
  std::string entry = payload_text(payload, "entry");
  std::string exit = payload_text(payload, "exit");
  std::string expected = payload_text(payload, "expected");
  auto port = settings::parse_port(payload.get("port"));
  if (!port) return std::unexpected(port.error());
  // Set just for a truthy value; otherwise the field is left unset rather than stored as false.
  if (json::truthy(payload.get("exit_only"))) route.exit_only.set(true);

  bool pooled_exit = false;
  if (mode == kCustomChain) {
    auto chain = read_chain(settings, payload);
    if (!chain) return std::unexpected(chain.error());
    if (chain->pooled) {
      // The last hop decides about the exit. If it comes from a group, the expected value is
      // dropped and the exclusion check further down is skipped; a group on an earlier hop changes
      // neither.
      pooled_exit = !chain->pools.back().empty();
      if (pooled_exit) expected.clear();
      route.pools.set(typed_text_list(chain->pools));
    }
    entry = chain->hops.front();
    exit = chain->hops.back();
    route.chain.set(typed_text_list(chain->hops));
  }

  // The new node goes into the same local settings as the route, so both are committed together or
  // not at all. It is added before check_exit_not_excluded, which is given these settings.
  if (json::truthy(payload.get("exit_node"))) {
    const json::Value& form = *payload.get("exit_node");
    auto node = validate_node(form, nullptr);
    if (!node) return std::unexpected(node.error());
    std::string node_name = payload_text(form, "name");
    if (node_name.empty()) node_name = fmt::format("{} · 出口", name);
    json::Value* nodes = settings.get("nodes");
    // A missing or mistyped `nodes` is replaced by an empty object, and the pointer is fetched
    // again because the old one does not refer to it.
    if (nodes == nullptr || !nodes->is_object()) {
      settings.as_object().set("nodes", json::Object{});
      nodes = settings.get("nodes");
    }
    if (nodes->as_object().contains(node_name)) {
      return std::unexpected(refuse("出口名称已存在，请选择已有出口或使用其他名称。"));
    }
    settings::NodeMeta meta;
    meta.roles.set(typed_text_list({"exit"}));
    meta.expected.set(expected);
    node->as_object().set("_tarvel", settings::node_meta_to_value(meta));
    nodes->as_object().set(node_name, std::move(*node));
    exit = node_name;
  }

  if (!pooled_exit) {
    // Without an exit, traffic leaves by the entry, so that node is checked: entry "A" with exit
    // "" checks "A".
    if (auto allowed = check_exit_not_excluded(api, exit.empty() ? entry : exit, settings); !allowed) {
      return std::unexpected(allowed.error());
    }
  }

  route.name.set(name);
  route.mode.set(mode);
  route.port.set(settings::Port(settings::Number(std::uint64_t{*port})));
  route.front.set(payload_text(payload, "front"));
  route.entry.set(entry);
  route.tunnel.set(payload_text(payload, "tunnel"));
  route.exit.set(exit);
  route.expected.set(expected);
  json::Value record = settings::route_to_value(route);

  const json::Value* stored_routes = settings.get("routes");
  json::Array routes = stored_routes != nullptr && stored_routes->is_array() ? stored_routes->as_array() : json::Array{};
  const json::Value& original = member_or_null(payload, "original");
  bool replaced = false;
  // The first route whose name equals `original` is replaced in place, which keeps the list order.
  // `record` is moved either here or in the push_back below, never in both.
  for (auto& element : routes) {
    if (member_or_null(element, "name") == original) {
      element = std::move(record);
      replaced = true;
      break;
    }
  }
  // `original` refers into the payload, not the settings, so it keeps the old name while these
  // references are rewritten.
  if (replaced) {
    if (json::Value* proxy_route = settings.get("system_proxy_route"); proxy_route && *proxy_route == original) {
      *proxy_route = name;
    }
    rename_in(settings.get("bindings"), "route", original, name);
    rename_in(smart_rules(settings), "target", original, name);
  } else if (original.truthy()) {
    // The form was editing a route that is no longer in the list. Appending it instead would bring
    // a removed route back.
    return std::unexpected(refuse("链路已被移除，请刷新后重试。"));
  } else {
    routes.push_back(std::move(record));
  }
  settings.as_object().set("routes", std::move(routes));

  // The core configuration must be generated from the edited settings before they are committed;
  // an error here ends the save.
  if (auto proved = api.generate_core_config(settings, false); !proved) return std::unexpected(proved.error());
  std::string status = api.backend().core_running() ? "链路已保存" : "链路已保存，可以启动并检测出口。";
  return verify_and_commit(api, std::move(settings), status);
}

// References are checked first, as nothing here rewrites them. All routes with the name are
// dropped, whereas saving replaces one. A name that matches no route leaves the list as it was and
// still goes through the commit.
std::expected<json::Value, AppError> delete_route(DesktopApi& api, const json::Value& payload) {
  json::Value settings = *api.settings();
  const json::Value& name = member_or_null(payload, "name");
  if (any_names(settings.get("bindings"), "route", name)) {
    return std::unexpected(refuse("链路仍绑定应用，请先移除或修改应用绑定。"));
  }
  if (any_names(smart_rules(settings), "target", name)) {
    return std::unexpected(refuse("智能分流仍引用该链路，请先调整分流规则。"));
  }
  json::Array kept;
  if (const json::Value* routes = settings.get("routes"); routes != nullptr && routes->is_array()) {
    for (const auto& route : routes->as_array()) {
      if (!(member_or_null(route, "name") == name)) kept.push_back(route);
    }
  }
  settings.as_object().set("routes", std::move(kept));
  return verify_and_commit(api, std::move(settings), "链路已删除");
}

}  // namespace tarvel::api
