// The handlers the dispatchers hand an action's payload to, one method each, named as
// their owners name them. The default of every method refuses with "未知操作" until the
// handler's owner fills it in; tests and tarvel-api install scripted ones.
#pragma once

#include <expected>
#include <set>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

// X(name, takes_payload): handlers given only the state object have takes_payload false.
#define TARVEL_ACTION_HANDLERS(X)          \
  /* immediate queries */                   \
  X(check_routes_health, true)              \
  X(check_exit_mismatch, true)              \
  X(preview_local_claude, false)            \
  X(read_subscription_detail, true)         \
  X(check_chrome_region, true)              \
  X(collect_system_report, false)           \
  /* long tasks */                          \
  X(probe_platforms, true)                  \
  X(check_reputation, true)                 \
  X(check_exit_fingerprint, true)           \
  X(run_browser_check, true)                \
  X(run_all_checks, true)                   \
  X(run_client_environment_check, true)     \
  X(install_client, true)                   \
  X(subscribe_task, true)                   \
  X(sync_cloud_task, true)                  \
  X(stage_update, true)                     \
  X(import_yaml, true)                      \
  X(bind_chrome_shortcut_task, true)        \
  /* quick actions */                       \
  X(start_routes, true)                     \
  X(stop_routes, false)                     \
  X(switch_route, true)                     \
  X(save_route, true)                       \
  X(delete_route, true)                     \
  X(save_node, true)                        \
  X(delete_nodes, true)                     \
  X(set_node_role, true)                    \
  X(set_node_group, true)                   \
  X(save_binding, true)                     \
  X(verify_binding, true)                   \
  X(save_routing, true)                     \
  X(choose_system_proxy_route, true)        \
  X(system_proxy_action, true)              \
  X(set_proxy_access, true)                 \
  X(save_resource_group, true)              \
  X(import_clash, false)                    \
  X(apply_subscription_update, true)        \
  X(save_cloud_device, true)                \
  X(delete_cloud_device, true)              \
  X(set_guard_switches, true)               \
  X(report_guard_status, false)             \
  X(prepare_guard_service, true)            \
  X(save_ipqs_key, true)                    \
  X(fix_dns_guard, false)                   \
  X(undo_dns_guard, false)                  \
  X(set_chrome_region_auto, true)           \
  X(launch_chrome_region, true)             \
  X(auto_bind_chrome_shortcut, false)       \
  X(request_quit, false)                    \
  X(restart_app, true)                      \
  X(elevate, true)                          \
  X(set_tray_mode, true)

class ActionHandlers {
 public:
  using Result = std::expected<json::Value, settings::AppError>;
  virtual ~ActionHandlers() = default;

#define TARVEL_DECLARE_HANDLER(name, takes_payload) virtual Result name(DesktopApi& api, const json::Value& payload);
  TARVEL_ACTION_HANDLERS(TARVEL_DECLARE_HANDLER)
#undef TARVEL_DECLARE_HANDLER
  // The latency test of the named nodes: `nodes` is the `nodes` object of the settings the
  // caller checked, `names` the requested array as sent.
  virtual Result start_node_tests(DesktopApi& api, const json::Value& nodes, const json::Value& names);
};

// The method names of the handlers that have their own definitions.
const std::set<std::string, std::less<>>& owned_handler_names();

}  // namespace tarvel::api
