/*
 * Holds the action names in three constant tables and sorts a given name into query, long task or
 * quick action. Long actions also carry a lane, and the lookup of that lane is what recognises
 * them as long. Everything here is read-only data with static lifetime, so the functions need no
 * setup and no locking.
 */
#include "desktop/api/door/action_tables.h"

#include <array>

namespace tarvel::api {

namespace {

// The size is written out: one name too many fails to compile, but one too few leaves an empty
// entry at the end, which would make the empty name count as a query. Change the number together
// with the list, and the count in the test too.
constexpr std::array<std::string_view, 19> kQueryActions = {
    "logs", "check", "ip111", "route_probe", "connections", "cloud_status", "local_claude", "network_trace",
    "start_node_tests", "cancel_node_tests", "local_claude_open", "local_environment", "close_connections",
    "route_exit_details", "save_ui_preferences", "chrome_region_check", "subscription_detail",
    "cancel_exit_stability", "cancel_client_download",
};

// The same care with the size applies here. A name belongs in one table only, because the lookup
// stops at the first table that has it.
constexpr std::array<std::string_view, 52> kQuickActions = {
    "client_launch_mode", "start", "stop", "switch_route", "start_exit_stability", "save_route", "delete_route",
    "save_node", "delete_node", "delete_nodes", "import_clash", "remove_subscription", "save_binding",
    "delete_binding", "set_auto_refresh_subscriptions", "set_auto_software_updates", "set_autostart",
    "apply_subscription_update", "monitor", "system_proxy_route", "system_proxy", "proxy_access", "folder", "quit",
    "elevate", "tray_mode", "verify_binding", "save_routing", "save_profile", "switch_profile", "delete_profile",
    "restart", "delete_resource_group", "save_resource_group", "set_node_role", "set_node_group", "save_cloud",
    "delete_cloud", "exit_guard", "system_guard_status", "prepare_guard_service", "save_ipqs_key",
    "chrome_region_auto", "chrome_region_launch", "chrome_shortcut_auto", "chrome_shortcut_unbind", "fix_dns",
    "undo_dns_fix", "fix_webrtc", "undo_webrtc_fix", "apply_update", "rollback_update",
};

// The size is deduced from the entries. A lane must not be empty, since an empty lane is how the
// lookup says that a name is no long action.
constexpr std::array kLongActions = {
    LongAction{"send_diagnostics", "diagnostics"},
    LongAction{"test_node", "node_test"},
    LongAction{"test_chain", "node_test"},
    LongAction{"platform_check", "exit_checks"},
    LongAction{"reputation", "exit_checks"},
    LongAction{"exit_fingerprint", "exit_checks"},
    LongAction{"browser_check", "exit_checks"},
    LongAction{"all_checks", "exit_checks"},
    LongAction{"check_launch_client", "client_check"},
    LongAction{"download_client", "client_download"},
    LongAction{"subscribe", "subscription"},
    LongAction{"refresh_subscription", "subscription"},
    LongAction{"edit_subscription", "subscription"},
    LongAction{"check_cloud", "cloud"},
    LongAction{"sync_cloud", "cloud"},
    LongAction{"check_update", "update"},
    LongAction{"stage_update", "update"},
    LongAction{"ports", "ports"},
    LongAction{"local_claude_clean", "local_claude"},
    LongAction{"import_yaml", "dialog"},
    LongAction{"export_settings_transfer", "dialog"},
    LongAction{"import_settings_transfer", "dialog"},
    LongAction{"export", "dialog"},
    LongAction{"export_template", "dialog"},
    LongAction{"download_template", "dialog"},
    LongAction{"pick_ssh_key", "dialog"},
    LongAction{"pick_binding_program", "dialog"},
    LongAction{"chrome_shortcut_bind", "dialog"},
};

}  // namespace

// The spans point at the static tables, so callers may keep them for the life of the program.
std::span<const std::string_view> query_actions() { return kQueryActions; }
std::span<const LongAction> long_actions() { return kLongActions; }
std::span<const std::string_view> quick_actions() { return kQuickActions; }

// For example, "stop" is no query and has no lane, so it is found among the quick actions;
// "test_node" has the lane "node_test" and returns before that table is searched.
ActionKind action_kind(std::string_view name) {
  for (auto query : kQueryActions) {
    if (query == name) return ActionKind::query;
  }
  if (!lane_of(name).empty()) return ActionKind::long_task;
  for (auto quick : kQuickActions) {
    if (quick == name) return ActionKind::quick;
  }
  return ActionKind::unknown;
}

std::string_view lane_of(std::string_view name) {
  // Several actions may share a lane, so the search goes by name and the first match decides.
  for (const auto& action : kLongActions) {
    if (action.name == name) return action.lane;
  }
  return {};
}

}  // namespace tarvel::api
