/*
 * Creates resource groups and changes which groups a node belongs to. A node records this in its
 * "_tarvel" member in two independent ways: "roles" lists its built-in role groups and "group_id"
 * names at most one user group. Each edit works on a copy of the settings that is committed after
 * the checks pass. Creating a group or switching a role goes through commit_with_status, while
 * moving a node between groups also rederives the group hops and goes through verify_and_commit.
 */
#include "desktop/api/editing/group_editing.h"

#include <set>

#include "common/crypto/random.h"
#include "common/text/unicode.h"
#include "desktop/api/state/commit.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/editing/node_editing.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/settings/resource_groups.h"

namespace tarvel::api {

namespace {

AppError refuse(std::string text) { return AppError::refused(std::move(text)); }

std::string text_member(const json::Value& payload, std::string_view key) {
  const json::Value* member = payload.get(key);
  return member != nullptr && member->is_string() ? member->as_string() : std::string();
}

// The node's `_tarvel`, made an object when it is not one.
json::Object& node_meta(json::Value& node) {
  json::Value* meta = node.get("_tarvel");
  // Stores the empty object in the node first, so the returned reference always points into the
  // node and writes through it are kept.
  if (meta == nullptr || !meta->is_object()) return node.as_object().set("_tarvel", json::Object{}).as_object();
  return meta->as_object();
}

std::set<std::string> roles_of(const json::Value& node) {
  std::set<std::string> roles;
  const json::Value* meta = node.get("_tarvel");
  const json::Value* list = meta != nullptr ? meta->get("roles") : nullptr;
  if (list != nullptr && list->is_array()) {
    // The set drops duplicates; an entry that is not text is taken as its display text.
    for (const auto& role : list->as_array()) roles.insert(display_text(role));
  }
  return roles;
}

void write_roles(json::Value& node, const std::set<std::string>& roles) {
  json::Array list;
  // Roles are written in the set's sorted order, "exit" before "front". An empty set writes an
  // empty list and does not remove the member.
  for (const auto& role : roles) list.emplace_back(role);
  node_meta(node).set("roles", std::move(list));
}

void show_role_group(json::Value& settings, const std::string& role) {
  json::Array kept;
  if (const json::Value* hidden = settings.get("hidden_resource_groups"); hidden != nullptr && hidden->is_array()) {
    // The entries come back as pointers, so they are copied into kept before the stored list is
    // replaced.
    for (const auto* key : list_without_text(hidden->as_array(), role)) kept.push_back(*key);
  }
  settings.as_object().set("hidden_resource_groups", std::move(kept));
}

// The node of that name when `nodes` is an object holding an object under it.
json::Value* node_named(json::Value& settings, const std::string& name) {
  json::Value* nodes = settings.get("nodes");
  json::Value* node = nodes != nullptr && nodes->is_object() ? nodes->get(name) : nullptr;
  return node != nullptr && node->is_object() ? node : nullptr;
}

// Group edits change no route: the commit keeps the route health and backs the settings up.
std::expected<json::Value, AppError> commit_with_status(DesktopApi& api, json::Value settings, std::string text) {
  // The status message is set after a successful commit, so a failed one does not announce a
  // change.
  if (auto committed = api.dispatch().commit_settings(std::move(settings), false, true); !committed) {
    return std::unexpected(committed.error());
  }
  api.dispatch().set_status_message(std::move(text));
  return json::Value();
}

}  // namespace

std::expected<json::Value, AppError> save_resource_group(DesktopApi& api, const json::Value& payload) {
  std::string name = payload_text(payload, "name");
  std::string role = text_member(payload, "role");
  // Counts code points, not bytes: 64 Chinese characters take 192 bytes in UTF-8 and are still
  // accepted. The role "entry" is allowed here, though set_node_role does not take it.
  std::size_t length = text::code_point_count(name);
  if (length < 1 || length > 64 || (role != "front" && role != "entry" && role != "exit")) {
    return std::unexpected(refuse("请填写分组名称并选择用途。"));
  }
  json::Value settings = *api.settings();
  const json::Value* stored = settings.get("resource_groups");
  json::Array groups = stored != nullptr && stored->is_array() ? stored->as_array() : json::Array{};
  for (const auto& group : groups) {
    const json::Value* existing = group.get("name");
    // The comparison is exact, so names that differ in letter case can stand side by side.
    if (existing != nullptr && existing->is_string() && existing->as_string() == name) {
      return std::unexpected(refuse("分组名称已存在。"));
    }
  }
  settings::ResourceGroup group;
  // Nodes refer to a group by this id and not by its name.
  group.id.set(crypto::random_uuid_simple());
  group.name.set(name);
  group.role.set(role);
  groups.push_back(settings::resource_group_to_value(group));
  settings.as_object().set("resource_groups", std::move(groups));
  return commit_with_status(api, std::move(settings), "空分组已新建，可点击 + 添加节点。");
}

std::expected<json::Value, AppError> set_node_role(DesktopApi& api, const json::Value& payload) {
  json::Value settings = *api.settings();
  std::string name = text_member(payload, "name");
  std::string role = text_member(payload, "role");
  const json::Value* enabled = payload.get("enabled");
  json::Value* node = node_named(settings, name);
  // The flag must be a JSON boolean; a missing flag is refused and not read as off.
  if (node == nullptr || (role != "exit" && role != "front") || enabled == nullptr || !enabled->is_bool()) {
    return std::unexpected(refuse("请选择有效节点和前置网络或静态出口分组。"));
  }
  std::set<std::string> roles = roles_of(*node);
  if (enabled->as_bool()) {
    // The exclusion check guards gaining the exit role; taking the role away does not need it.
    if (role == "exit") {
      if (auto allowed = check_exit_not_excluded(api, name, settings); !allowed) return std::unexpected(allowed.error());
    }
    roles.insert(role);
    // The node is written before show_role_group sets a member of the settings object, because the
    // node pointer need not stay valid after that.
    write_roles(*node, roles);
    show_role_group(settings, role);
  } else {
    // Erasing a role the node lacks does nothing, and the commit still runs.
    roles.erase(role);
    write_roles(*node, roles);
  }
  return commit_with_status(api, std::move(settings), "节点分组已更新，链路编辑器中的可选节点已同步。");
}

std::expected<json::Value, AppError> set_node_group(DesktopApi& api, const json::Value& payload) {
  json::Value settings = *api.settings();
  std::string name = text_member(payload, "name");
  std::string group_id(text::trim_space(text_member(payload, "group_id")));
  if (name.empty() || node_named(settings, name) == nullptr) return std::unexpected(refuse("请选择有效节点。"));
  // An empty group_id means leaving the group and gives an empty role; an id that matches no group
  // is refused.
  auto role = find_resource_group(settings, group_id, "");
  if (!role) return std::unexpected(role.error());

  const json::Value* meta = node_named(settings, name)->get("_tarvel");
  const json::Value* old_member = meta != nullptr ? meta->get("group_id") : nullptr;
  std::string old_group = old_member != nullptr && old_member->is_string() ? old_member->as_string() : "";
  // Nothing would change, so this returns null without a commit or a status message.
  if (old_group == group_id) return json::Value();

  // Fewer than two members means the node being moved is the last one. A route that draws a hop
  // from this group would be left with no node to choose.
  if (!old_group.empty() && group_members(settings.get("nodes"), old_group).size() < 2) {
    if (const json::Value* route = find_route_using_group(settings, old_group)) {
      const json::Value* route_name = route->get("name");
      return std::unexpected(refuse("链路「" + (route_name != nullptr ? display_text(*route_name) : "None") +
                                    "」的可变跳正在使用分组「" + resource_group_name(settings, old_group) +
                                    "」，它是组内最后一个节点，请先修改链路。"));
    }
  }
  // When group_id is empty the old group is the one to name, so the message uses old_group, read
  // before the node is changed.
  std::string status = group_id.empty() ? "已移出「" + resource_group_name(settings, old_group) + "」。"
                                         : "已加入「" + resource_group_name(settings, group_id) + "」。";
  json::Value& node = *node_named(settings, name);
  std::set<std::string> roles = roles_of(node);
  // Roles are added here and not taken away: a node with "exit" that moves to a "front" group ends
  // with both. A group for "entry" adds none.
  if (*role == "front" || *role == "exit") {
    if (*role == "exit") {
      if (auto allowed = check_exit_not_excluded(api, name, settings); !allowed) return std::unexpected(allowed.error());
    }
    // A hidden role group is shown again just when the node newly gains that role.
    if (roles.insert(*role).second) show_role_group(settings, *role);
  }
  // Looked up again because show_role_group may have added a member to the settings object, after
  // which the earlier reference need not be valid.
  json::Value& moved = *node_named(settings, name);
  write_roles(moved, roles);
  node_meta(moved).set("group_id", group_id);
  // Must follow the group_id write, so that the hops are derived from the new membership.
  rederive_group_hops(settings);
  return verify_and_commit(api, std::move(settings), status);
}

}  // namespace tarvel::api
