#include "desktop/api/door/quick_actions.h"

#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "common/sync/named_thread.h"
#include "common/sync/thread_fault.h"
#include "common/sys/io_error.h"
#include "desktop/api/checks/exit_stability_start.h"
#include "desktop/api/state/commit.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/snapshot/free_nodes.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/checks/exit_stability.h"
#include "desktop/clients/ai_client.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kGroupDeleted = "分组已删除。";

const json::Value& member_or_null(const json::Value& value, std::string_view key) {
  static const json::Value null;
  const json::Value* member = value.is_object() ? value.get(key) : nullptr;
  return member != nullptr ? *member : null;
}

// A member read as a string: only a JSON string counts, unstripped.
std::string string_member(const json::Value& payload, std::string_view key) {
  const json::Value& member = member_or_null(payload, key);
  return member.is_string() ? member.as_string() : std::string();
}

json::Value settings_copy(DesktopApi& api) { return *api.current_settings(); }

QuickResult plain_commit(DesktopApi& api, json::Value copy) {
  auto done = api.dispatch().commit_settings(std::move(copy), false, true);
  if (!done) return std::unexpected(done.error());
  return json::Value();
}

// The hidden groups as a set of texts (null as "None", other values as JSON text); the
// set's order is that of the UTF-8 bytes.
std::set<std::string> hidden_groups(const json::Value& settings) {
  std::set<std::string> hidden;
  const json::Value& list = member_or_null(settings, "hidden_resource_groups");
  if (!list.is_array()) return hidden;
  for (const auto& element : list.as_array()) hidden.insert(display_text(element));
  return hidden;
}

json::Array sorted_list(const std::set<std::string>& texts) {
  json::Array list;
  for (const auto& text : texts) list.emplace_back(text);
  return list;
}

// A switch stored as a boolean, counted as on when absent or not a boolean.
QuickResult set_update_switch(DesktopApi& api, const json::Value& payload, std::string_view member,
                              std::string_view refusal, bool& changed_to_off) {
  const json::Value& enabled = member_or_null(payload, "enabled");
  if (!enabled.is_bool()) return std::unexpected(AppError::refused(std::string(refusal)));
  const json::Value& current = member_or_null(*api.current_settings(), member);
  bool now = current.is_bool() ? current.as_bool() : true;
  if (now == enabled.as_bool()) return json::Value();
  json::Value copy = settings_copy(api);
  copy.as_object().set(std::string(member), enabled);
  auto committed = plain_commit(api, std::move(copy));
  if (committed) changed_to_off = !enabled.as_bool();
  return committed;
}

}  // namespace

QuickResult set_monitor(DesktopApi& api, const json::Value& payload) {
  bool enabled = member_or_null(payload, "enabled").truthy();
  json::Value copy = settings_copy(api);
  copy.as_object().set("monitor_enabled", enabled);
  return plain_commit(api, std::move(copy));
}

QuickResult set_client_launch_mode(DesktopApi& api, const json::Value& payload) {
  std::string client = string_member(payload, "client");
  if (auto parsed = clients::parse_ai_client(client); !parsed) return std::unexpected(parsed.error());
  std::string mode = string_member(payload, "mode");
  if (mode != "desktop" && mode != "cli" && mode != "web") {
    return std::unexpected(AppError::refused("请选择桌面版、CLI 或网页版。"));
  }
  json::Value copy = settings_copy(api);
  json::Object& members = copy.as_object();
  if (const json::Value* modes = members.find("client_launch_modes"); modes == nullptr || !modes->is_object()) {
    members.set("client_launch_modes", json::Object{});
  }
  members.find("client_launch_modes")->as_object().set(client, mode);
  return plain_commit(api, std::move(copy));
}

QuickResult delete_resource_group(DesktopApi& api, const json::Value& payload) {
  const json::Value& id = member_or_null(payload, "id");
  json::Value copy = settings_copy(api);
  std::set<std::string> hidden = hidden_groups(copy);
  json::Object& members = copy.as_object();

  if (id.is_string() && (id.as_string() == "exit" || id.as_string() == "front")) {
    hidden.insert(id.as_string());
    members.set("hidden_resource_groups", sorted_list(hidden));
    auto committed = plain_commit(api, std::move(copy));
    if (committed) api.dispatch().set_status_message(std::string(kGroupDeleted));
    return committed;
  }

  json::Value* groups = members.find("resource_groups");
  bool found = false;
  if (groups != nullptr && groups->is_array()) {
    for (const auto& group : groups->as_array()) found = found || member_or_null(group, "id") == id;
  }
  if (!found) return std::unexpected(AppError::refused("分组不存在。"));

  if (id.is_string()) {
    if (const json::Value* route = find_route_using_group(copy, id.as_string())) {
      return std::unexpected(AppError::refused("链路「" + display_text(member_or_null(*route, "name")) +
                                               "」的可变跳正在使用这个分组，请先修改链路。"));
    }
  }

  json::Array kept;
  for (auto& group : groups->as_array()) {
    if (!(member_or_null(group, "id") == id)) kept.push_back(std::move(group));
  }
  *groups = std::move(kept);

  if (json::Value* nodes = members.find("nodes"); nodes != nullptr && nodes->is_object()) {
    for (auto& node : nodes->as_object()) {
      json::Value* meta = node.value.is_object() ? node.value.as_object().find("_tarvel") : nullptr;
      if (meta == nullptr || !meta->is_object() || !(member_or_null(*meta, "group_id") == id)) continue;
      meta->as_object().set("group_id", "");
      const json::Value& roles = member_or_null(*meta, "roles");
      if (!roles.is_array()) continue;
      for (const auto& role : roles.as_array()) {
        if (role.is_string()) hidden.erase(role.as_string());
      }
    }
  }
  if (members.contains("hidden_resource_groups")) members.set("hidden_resource_groups", sorted_list(hidden));

  auto committed = plain_commit(api, std::move(copy));
  if (committed) api.dispatch().set_status_message(std::string(kGroupDeleted));
  return committed;
}

QuickResult remove_subscription(DesktopApi& api, const json::Value& payload) {
  const json::Value& id = member_or_null(payload, "id");
  json::Value copy = settings_copy(api);
  json::Array kept;
  const json::Value& subscriptions = member_or_null(copy, "subscriptions");
  if (subscriptions.is_array()) {
    for (const auto& subscription : subscriptions.as_array()) {
      if (!(member_or_null(subscription, "id") == id)) kept.push_back(subscription);
    }
  }
  copy.as_object().set("subscriptions", std::move(kept));
  auto committed = verify_and_commit(api, std::move(copy), "");
  if (!committed) return std::unexpected(committed.error());
  return json::Value();
}

QuickResult set_auto_refresh_subscriptions(DesktopApi& api, const json::Value& payload) {
  bool turned_off = false;
  return set_update_switch(api, payload, "auto_refresh_subscriptions", "请选择订阅更新方式。", turned_off);
}

QuickResult set_auto_software_updates(DesktopApi& api, const json::Value& payload) {
  bool turned_off = false;
  auto committed = set_update_switch(api, payload, "auto_software_updates", "请选择软件更新方式。", turned_off);
  if (!committed) return committed;
  if (turned_off) {
    std::lock_guard state(api.app_state_lock);
    std::lock_guard offer(api.startup_update_mutex);
    api.startup_update.reset();
  }
  return json::Value(json::Object{});
}

std::optional<QuickBody> own_quick_body(std::string_view name) {
  static const std::map<std::string_view, QuickBody, std::less<>> bodies = {
      {"monitor", &set_monitor},
      {"client_launch_mode", &set_client_launch_mode},
      {"start_exit_stability", &start_exit_stability},
      {"delete_resource_group", &delete_resource_group},
      {"remove_subscription", &remove_subscription},
      {"set_auto_refresh_subscriptions", &set_auto_refresh_subscriptions},
      {"set_auto_software_updates", &set_auto_software_updates},
  };
  auto found = bodies.find(name);
  if (found == bodies.end()) return std::nullopt;
  return found->second;
}

}  // namespace tarvel::api
