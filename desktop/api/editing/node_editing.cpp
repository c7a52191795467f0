/*
 * Saves and deletes nodes, and holds the checks on groups and exits that group editing shares.
 * Saving picks a starting node (the stored one, a copy source or none), lets validate_node lay the
 * form over it, then rebuilds the role, group and expected address in "_tarvel". Deleting checks
 * every requested name before it erases the first. Both work on a copy of the settings, so a
 * refusal at any step leaves the live settings unchanged.
 */
#include "desktop/api/editing/node_editing.h"

#include <fmt/format.h>

#include "common/text/ip_address.h"
#include "desktop/api/state/commit.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/api/snapshot/free_nodes.h"
#include "desktop/settings/builtin_nodes.h"
#include "desktop/settings/nodes.h"
#include "desktop/settings/parse_port.h"
#include "desktop/settings/route_chains.h"
#include "desktop/settings/subscriptions.h"

namespace tarvel::api {

namespace {

AppError refuse(std::string text) { return AppError::refused(std::move(text)); }

// A null pointer or a value that is not text counts as no match, so results of get can be passed
// straight in.
bool is_text(const json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->as_string() == text;
}

bool is_socks_or_http(std::string_view type) { return type == "socks5" || type == "http"; }

// The object's `_tarvel` replaced by an empty object (bookkeeping of another configuration).
void clear_meta(json::Value& node) { node.as_object().set("_tarvel", json::Object{}); }

const json::Value* node_named(const json::Value& settings, std::string_view name) {
  const json::Value* nodes = settings.get("nodes");
  // Returns whatever is stored under the name, without requiring it to be an object.
  return nodes != nullptr ? nodes->get(name) : nullptr;
}

// A form member stored as the core reads it: a text unchanged, anything else its JSON text.
std::string credential_text(const json::Value& value) { return display_text(value); }

}  // namespace

std::expected<json::Value, AppError> validate_node(const json::Value& form, const json::Value* stored) {
  const json::Value* type_member = form.get("type");
  // A form without a text type is treated as an HTTP proxy.
  std::string type = type_member != nullptr && type_member->is_string() ? type_member->as_string() : "http";

  json::Value node = json::Object{};
  if (stored != nullptr) {
    const json::Value* stored_type = stored->get("type");
    // SOCKS5 and HTTP count as one kind, so switching between them keeps the stored options. Going
    // from "ss" to "http" keeps just "_tarvel", and a leftover cipher does not reach the new node.
    bool same_kind = stored_type != nullptr && stored_type->is_string() &&
                     (stored_type->as_string() == type ||
                      (is_socks_or_http(stored_type->as_string()) && is_socks_or_http(type)));
    if (same_kind && stored->is_object()) {
      node = *stored;
    } else if (const json::Value* meta = stored->get("_tarvel")) {
      node.as_object().push_back("_tarvel", *meta);
    }
  }
  // Taken after the starting node is assigned, since that assignment replaces the object this
  // refers to.
  json::Object& out = node.as_object();
  out.set("type", type);
  std::string server = payload_text(form, "server");
  out.set("server", server);
  // The port is parsed before the type and server are checked, so a bad port is the error reported
  // when several fields are wrong.
  auto port = settings::parse_port(form.get("port"));
  if (!port) return std::unexpected(port.error());
  out.set("port", json::Value::u64(*port));

  if ((type != "ss" && !is_socks_or_http(type)) || server.empty()) {
    return std::unexpected(refuse("请填写服务器地址；其他协议请粘贴分享链接或 YAML 导入。"));
  }
  bool clear_auth = json::truthy(form.get("clear_auth"));
  // A filled field replaces the stored credential, even with clear_auth set. A blank one keeps
  // what the starting node had unless clear_auth asks for its removal, so a form can leave the
  // password blank without losing it.
  auto credential = [&](const char* key) {
    const json::Value* given = form.get(key);
    if (json::truthy(given)) {
      out.set(key, credential_text(*given));
    } else if (clear_auth) {
      out.erase(key);
    }
  };
  if (type != "ss") credential("username");
  credential("password");

  if (type == "ss") {
    if (std::string cipher = payload_text(form, "cipher"); !cipher.empty()) out.set("cipher", cipher);
    // Checks the merged node and not the form: blank fields pass when the starting node supplied
    // them. With clear_auth and a blank password the credential step has already erased the
    // password, so the next check refuses.
    if (!json::truthy(out.find("cipher"))) return std::unexpected(refuse("请选择 Shadowsocks 加密方式。"));
    if (!json::truthy(out.find("password"))) return std::unexpected(refuse("请填写 Shadowsocks 密码。"));
  }
  return node;
}

std::optional<json::Value> node_group_id(const json::Value* payload_group, const json::Value& node) {
  // A group given in the payload wins even when it is empty or null, which is how a form takes a
  // node out of its group. Without the member, the group in the node's own "_tarvel" stays.
  if (payload_group != nullptr) return *payload_group;
  const json::Value* meta = node.get("_tarvel");
  const json::Value* group = meta != nullptr ? meta->get("group_id") : nullptr;
  if (group != nullptr) return *group;
  return std::nullopt;
}

std::expected<std::string, AppError> find_resource_group(const json::Value& settings, std::string_view group_id,
                                                         std::string_view role) {
  // Without a group the caller's role is returned as given. With one, the group's own role takes
  // its place.
  if (group_id.empty()) return std::string(role);
  const json::Value* groups = settings.get("resource_groups");
  if (groups != nullptr && groups->is_array()) {
    for (const auto& group : groups->as_array()) {
      if (!is_text(group.get("id"), group_id)) continue;
      const json::Value* group_role = group.get("role");
      // A group whose role is not text gives an empty role, which callers treat as no built-in
      // role.
      return group_role != nullptr && group_role->is_string() ? group_role->as_string() : std::string();
    }
  }
  return std::unexpected(refuse("分组已删除，请重新选择分组。"));
}

std::expected<void, AppError> check_exit_not_excluded(DesktopApi& api, std::string_view name,
                                                      const json::Value& settings) {
  // A node listed by a subscription is judged by the key it has there. If the subscription maps
  // "Label A" to "node-1", checking "node-1" passes "Label A" to is_free_node. The first match
  // decides, and other nodes are judged by their own name.
  std::string label(name);
  bool labelled = false;
  if (const json::Value* subscriptions = settings.get("subscriptions"); subscriptions && subscriptions->is_array()) {
    for (const auto& subscription : subscriptions->as_array()) {
      const json::Value* nodes = subscription.get("nodes");
      if (nodes == nullptr || !nodes->is_object()) continue;
      for (const auto& member : nodes->as_object()) {
        if (is_text(&member.value, name)) {
          label = member.key;
          labelled = true;
          break;
        }
      }
      if (labelled) break;
    }
  }
  bool excluded = is_free_node(label);
  if (!excluded) {
    const json::Value* node = node_named(settings, name);
    const json::Value* meta = node != nullptr ? node->get("_tarvel") : nullptr;
    // The mark in the node's metadata excludes it on its own, before the stability results are
    // looked at.
    excluded = meta != nullptr && json::truthy(meta->get("exit_ip_changed"));
  }
  if (!excluded) {
    // Held while the result pointers are in use, since they point into the shared document.
    std::lock_guard lock(api.exit_stability->mutex);
    const json::Value* results = api.exit_stability->document.get("results");
    const json::Value* result = results != nullptr ? results->get(name) : nullptr;
    excluded = result != nullptr && is_text(result->get("status"), "changed");
  }
  if (excluded) return std::unexpected(refuse(std::string(kExcludedExit)));
  return {};
}

bool same_node_config(const json::Value& a, const json::Value& b) {
  // Values that are not objects are never equal here, not even to themselves.
  if (!a.is_object() || !b.is_object()) return false;
  auto options = [](const json::Object& node) {
    return node.size() - (node.contains("_tarvel") ? 1 : 0);
  };
  // The counts must agree because the loop looks up just the members of a. With {type, server}
  // against {type, server, port}, each member of a matches and the extra port would go unnoticed.
  // "_tarvel" is left out of both counts.
  if (options(a.as_object()) != options(b.as_object())) return false;
  for (const auto& member : a.as_object()) {
    if (member.key == "_tarvel") continue;
    const json::Value* other = b.as_object().find(member.key);
    if (other == nullptr || !(*other == member.value)) return false;
  }
  return true;
}

bool route_uses_node(const json::Value& route, const json::Value& name) {
  std::vector<std::string> pools = settings::custom_chain_pools(route);
  const json::Value* chain = route.get("chain");
  const json::Array* hops = chain != nullptr ? chain->if_array() : nullptr;
  bool pooled = false;
  // One pool that is not empty makes the whole route pooled, and the four end members below are
  // then not consulted.
  for (const auto& pool : pools) pooled = pooled || !pool.empty();
  if (pooled) {
    if (hops == nullptr) return false;
    for (std::size_t i = 0; i < hops->size() && i < pools.size(); ++i) {
      // Pools run parallel to the hops, and a hop with a pool is not a fixed reference. With chain
      // ["a", "b"] and pools ["", "g"], the route uses "a" but not "b".
      if (pools[i].empty() && (*hops)[i] == name) return true;
    }
    return false;
  }
  if (hops != nullptr) {
    for (const auto& hop : *hops) {
      if (hop == name) return true;
    }
  }
  // Without pools a match in any of these members counts too, even when the route has a chain.
  for (const char* end : {"front", "entry", "tunnel", "exit"}) {
    const json::Value* value = route.get(end);
    if (value != nullptr && *value == name) return true;
  }
  return false;
}

std::expected<json::Value, AppError> save_node(DesktopApi& api, const json::Value& payload) {
  json::Value settings = *api.settings();
  std::string name = payload_text(payload, "name");
  const json::Value* original_member = payload.get("original");
  std::string original = original_member != nullptr && original_member->is_string() ? original_member->as_string() : "";
  const json::Value* copy_member = payload.get("copy_from");

  if (name.empty()) return std::unexpected(refuse("请填写节点名称。"));
  // An edit cannot rename a node: original must be empty for a new node or equal to name.
  if (!original.empty() && original != name) return std::unexpected(refuse("编辑节点时请保留原名称。"));
  if (name == settings::builtin_node_name) return std::unexpected(refuse(fmt::format("「{}」是内置节点，不能修改。", name)));
  if (is_text(copy_member, settings::builtin_node_name)) return std::unexpected(refuse("内置节点不能复制。"));
  if (original.empty() && node_named(settings, name) != nullptr) return std::unexpected(refuse("节点名称已存在。"));
  if (settings::subscription_node_names(settings).contains(name)) {
    return std::unexpected(refuse("此节点由订阅管理，请更新订阅。"));
  }

  std::optional<json::Value> stored;
  if (!original.empty()) {
    // Copies the stored node, as it is compared with the validated one later. If original names no
    // node, stored stays empty and a copy source may still be used.
    if (const json::Value* found = node_named(settings, original)) stored = *found;
  }
  std::optional<json::Value> copy_source;
  if (!stored && copy_member != nullptr && copy_member->is_string() && !copy_member->as_string().empty()) {
    const json::Value* found = node_named(settings, copy_member->as_string());
    if (found == nullptr) {
      return std::unexpected(refuse(fmt::format("要复制的节点「{}」不存在。", copy_member->as_string())));
    }
    copy_source = *found;
  }
  const json::Value* start = stored ? &*stored : copy_source ? &*copy_source : nullptr;
  auto validated = validate_node(payload, start);
  if (!validated) return std::unexpected(validated.error());
  json::Value node = std::move(*validated);
  // A copy starts with empty metadata, so it does not inherit the source's group unless the
  // payload names one.
  if (copy_source) clear_meta(node);

  std::string expected = payload_text(payload, "expected");
  // An empty expected address is accepted; any other text must parse as an IP address.
  if (!expected.empty() && !text::parse_ip_address(expected)) {
    return std::unexpected(refuse(fmt::format("'{}' does not appear to be an IPv4 or IPv6 address", expected)));
  }
  // Must run before the metadata is cleared for a changed configuration, because the group may
  // come from it. Changing port 1080 to 1081 without sending group_id therefore keeps the group,
  // while the other metadata is dropped.
  auto group_value = node_group_id(payload.get("group_id"), node);
  std::string group_id = group_value && group_value->is_string() ? group_value->as_string() : "";
  const json::Value* role_member = payload.get("role");
  auto role = find_resource_group(settings, group_id,
                                  role_member != nullptr && role_member->is_string() ? role_member->as_string() : "");
  if (!role) return std::unexpected(role.error());
  if (*role == "exit") {
    if (auto allowed = check_exit_not_excluded(api, name, settings); !allowed) {
      return std::unexpected(allowed.error());
    }
  }
  // Metadata describes the configuration it was gathered for, so any changed, added or removed
  // option empties it. Renaming a group or changing the expected address does not count as such a
  // change.
  if (stored && !same_node_config(*stored, node)) clear_meta(node);

  json::Object& out = node.as_object();
  const json::Value* meta_value = out.find("_tarvel");
  settings::NodeMeta meta;
  if (meta_value != nullptr && meta_value->is_object()) {
    // Metadata that cannot be read is replaced by a fresh NodeMeta and does not fail the save.
    if (auto read = settings::node_meta_from_value(*meta_value)) meta = std::move(*read);
  }
  std::vector<std::string> roles;
  // The list is rebuilt from the one resolved role, so earlier roles are replaced here, unlike in
  // set_node_group. "entry" or an empty role leaves the list empty.
  if (*role == "front" || *role == "exit") roles.push_back(*role);
  meta.roles.set(typed_text_list(std::move(roles)));
  meta.group_id.set(group_id);
  meta.expected.set(expected);
  out.set("_tarvel", settings::node_meta_to_value(meta));

  json::Value* nodes = settings.get("nodes");
  if (nodes == nullptr || !nodes->is_object()) {
    settings.as_object().set("nodes", json::Object{});
    // Fetched again because the earlier pointer was null or referred to the value just replaced.
    nodes = settings.get("nodes");
  }
  nodes->as_object().set(name, std::move(node));
  return verify_and_commit(api, std::move(settings), "节点已保存");
}

std::expected<json::Value, AppError> delete_nodes(DesktopApi& api, const json::Value& payload) {
  const json::Value* names_member = payload.get("names");
  if (names_member == nullptr || !names_member->is_array() || names_member->as_array().empty()) {
    return std::unexpected(refuse("请选择要删除的节点。"));
  }
  const json::Array& names = names_member->as_array();
  json::Value settings = *api.settings();
  auto listed = settings::subscription_node_names(settings);

  // All names pass every check before the erasing loop starts, so one refused name means no node
  // is removed.
  for (const auto& name : names) {
    std::string label = display_text(name);
    if (is_text(&name, settings::builtin_node_name)) {
      return std::unexpected(refuse(fmt::format("「{}」是内置节点，不能删除。", label)));
    }
    if (const json::Value* devices = settings.get("cloud_devices"); devices != nullptr && devices->is_array()) {
      for (const auto& device : devices->as_array()) {
        const json::Value* node = device.is_object() ? device.get("node") : nullptr;
        // Compared as JSON values; a device entry that is not an object is skipped.
        if (node != nullptr && *node == name) {
          return std::unexpected(refuse("节点正在与云端共用，请先在云端设备中更换节点或移除设备记录。"));
        }
      }
    }
    if (listed.contains(name.is_string() ? name.as_string() : std::string())) {
      return std::unexpected(refuse("请先移除所属订阅，再删除节点。"));
    }
    // Hops drawn from a pool do not count as a use, so a node that serves a route just as a pool
    // member can be deleted.
    if (find_route_where(settings, [&](const json::Value& route) { return route_uses_node(route, name); })) {
      return std::unexpected(refuse(fmt::format("「{}」仍被链路引用，请先修改链路；本次未删除任何节点。", label)));
    }
  }
  if (json::Value* nodes = settings.get("nodes"); nodes != nullptr && nodes->is_object()) {
    for (const auto& name : names) {
      // Object keys are text, so a name of another type has nothing to erase.
      if (name.is_string()) nodes->as_object().erase(name.as_string());
    }
  }
  // Runs after the erasing, so the group hops are derived from the nodes that remain.
  rederive_group_hops(settings);
  // The commit's reply: null, or the request to elevate that the page offers.
  return verify_and_commit(api, std::move(settings), fmt::format("已删除 {} 个节点。", names.size()));
}

}  // namespace tarvel::api
