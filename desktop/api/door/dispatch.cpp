/*
 * Turns an action name and its payload into one reply, running the handler behind the name.
 * dispatch_action sorts the name by kind: queries run at once, long tasks need their lane to be
 * idle, and quick actions need the operation slot. The three run functions then look for the name
 * in several places in a fixed order and hand back a value or an error. Back in dispatch_action
 * the lane or slot is given up and an error is reported. ActionDispatcher offers the same door to
 * code that holds only an interface, and passes commits on to its commit step.
 */
#include "desktop/api/door/dispatch.h"

#include <exception>
#include <functional>
#include <map>

#include "desktop/api/door/action_tables.h"
#include "desktop/api/editing/binding_editing.h"
#include "desktop/api/door/long_tasks.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/door/query_actions.h"
#include "desktop/api/door/quick_actions.h"
#include "desktop/api/system/system_actions.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/profile_actions.h"
#include "desktop/settings/transfer_export.h"
#include "desktop/settings/transfer_import.h"

namespace tarvel::api {

namespace {

using Result = std::expected<json::Value, AppError>;
using Handler = Result (ActionHandlers::*)(DesktopApi&, const json::Value&);

// Runs a dispatcher; an exception leaving it becomes an internal error with its text.
template <class Body>
Result guarded(Body&& body) {
  // Turning an exception into a returned error matters beyond the message: the lane and the slot
  // are given back by plain calls after the body, and an exception passing through would skip them
  // and leave them taken.
  try {
    return body();
  } catch (...) {
    return std::unexpected(AppError::internal(panic_payload_text(std::current_exception())));
  }
}

Result unknown() { return std::unexpected(AppError::refused(std::string(kUnknownAction))); }

// Queries whose handlers answer a complete reply, and those whose value is wrapped.
const std::map<std::string_view, std::pair<Handler, bool>, std::less<>>& query_rows() {
  // The flag says whether the handler's value is already the whole reply. For "check" (true) it is
  // returned as it is; for "local_claude" (false) a value of [1] becomes {"ok": true, "value":
  // [1]}.
  static const std::map<std::string_view, std::pair<Handler, bool>, std::less<>> rows = {
      {"check", {&ActionHandlers::check_routes_health, true}},
      {"ip111", {&ActionHandlers::check_exit_mismatch, true}},
      {"local_claude", {&ActionHandlers::preview_local_claude, false}},
      {"subscription_detail", {&ActionHandlers::read_subscription_detail, false}},
      {"chrome_region_check", {&ActionHandlers::check_chrome_region, false}},
      {"local_environment", {&ActionHandlers::collect_system_report, false}},
  };
  return rows;
}

// These handlers return a bare value, which dispatch_action wraps. The table is consulted only
// after run_own_long_task has passed on the name.
const std::map<std::string_view, Handler, std::less<>>& long_rows() {
  static const std::map<std::string_view, Handler, std::less<>> rows = {
      {"platform_check", &ActionHandlers::probe_platforms},
      {"reputation", &ActionHandlers::check_reputation},
      {"exit_fingerprint", &ActionHandlers::check_exit_fingerprint},
      {"browser_check", &ActionHandlers::run_browser_check},
      {"all_checks", &ActionHandlers::run_all_checks},
      {"check_launch_client", &ActionHandlers::run_client_environment_check},
      {"download_client", &ActionHandlers::install_client},
      {"subscribe", &ActionHandlers::subscribe_task},
      {"sync_cloud", &ActionHandlers::sync_cloud_task},
      {"stage_update", &ActionHandlers::stage_update},
      {"import_yaml", &ActionHandlers::import_yaml},
      {"chrome_shortcut_bind", &ActionHandlers::bind_chrome_shortcut_task},
  };
  return rows;
}

// The table holds the quick actions whose payload goes to a handler unchanged. delete_node, which
// reshapes its payload, and the actions that are free functions are matched by name in
// run_quick_action.
const std::map<std::string_view, Handler, std::less<>>& quick_rows() {
  static const std::map<std::string_view, Handler, std::less<>> rows = {
      {"start", &ActionHandlers::start_routes},
      {"stop", &ActionHandlers::stop_routes},
      {"switch_route", &ActionHandlers::switch_route},
      {"save_route", &ActionHandlers::save_route},
      {"delete_route", &ActionHandlers::delete_route},
      {"save_node", &ActionHandlers::save_node},
      {"delete_nodes", &ActionHandlers::delete_nodes},
      {"set_node_role", &ActionHandlers::set_node_role},
      {"set_node_group", &ActionHandlers::set_node_group},
      {"save_binding", &ActionHandlers::save_binding},
      {"verify_binding", &ActionHandlers::verify_binding},
      {"save_routing", &ActionHandlers::save_routing},
      {"system_proxy_route", &ActionHandlers::choose_system_proxy_route},
      {"system_proxy", &ActionHandlers::system_proxy_action},
      {"proxy_access", &ActionHandlers::set_proxy_access},
      {"save_resource_group", &ActionHandlers::save_resource_group},
      {"import_clash", &ActionHandlers::import_clash},
      {"apply_subscription_update", &ActionHandlers::apply_subscription_update},
      {"save_cloud", &ActionHandlers::save_cloud_device},
      {"delete_cloud", &ActionHandlers::delete_cloud_device},
      {"exit_guard", &ActionHandlers::set_guard_switches},
      {"system_guard_status", &ActionHandlers::report_guard_status},
      {"prepare_guard_service", &ActionHandlers::prepare_guard_service},
      {"save_ipqs_key", &ActionHandlers::save_ipqs_key},
      {"fix_dns", &ActionHandlers::fix_dns_guard},
      {"undo_dns_fix", &ActionHandlers::undo_dns_guard},
      {"chrome_region_auto", &ActionHandlers::set_chrome_region_auto},
      {"chrome_region_launch", &ActionHandlers::launch_chrome_region},
      {"chrome_shortcut_auto", &ActionHandlers::auto_bind_chrome_shortcut},
      {"quit", &ActionHandlers::request_quit},
      {"restart", &ActionHandlers::restart_app},
      {"elevate", &ActionHandlers::elevate},
      {"tray_mode", &ActionHandlers::set_tray_mode},
  };
  return rows;
}

// The member is called on the handlers object the state carries, so a state built with other
// handlers, as in the tests, answers the same names through those.
Result call_handler(DesktopApi& api, Handler handler, const json::Value& payload) {
  return (api.action_handlers().*handler)(api, payload);
}

}  // namespace

Result run_query_action(DesktopApi& api, std::string_view name, const json::Value& payload) {
  if (auto answered = run_answer_query(api, name, payload)) return std::move(*answered);
  auto row = query_rows().find(name);
  if (row == query_rows().end()) return unknown();
  auto [handler, complete] = row->second;
  auto value = call_handler(api, handler, payload);
  // Errors and complete replies pass through. The rest is wrapped here because dispatch_action
  // returns a query's reply without wrapping it, unlike the other two kinds.
  if (!value || complete) return value;
  return ok_reply(std::move(*value));
}

Result run_long_task(DesktopApi& api, std::string_view name, const json::Value& payload) {
  if (auto own = run_own_long_task(api, name, payload)) return std::move(*own);
  if (auto row = long_rows().find(name); row != long_rows().end()) return call_handler(api, row->second, payload);
  if (name == "export_settings_transfer") return settings::export_settings_transfer_action(api, payload);
  if (name == "import_settings_transfer") {
    // The context is a local of this call and holds the rights as captured now, at the start of
    // the import.
    settings::TransferContext context{api, api.dispatch(), api.backend(), api.capture_rights()};
    return settings::import_settings_transfer(context, payload);
  }
  return unknown();
}

Result run_quick_action(DesktopApi& api, std::string_view name, const json::Value& payload) {
  // No quick action's name is shorter than 4 or longer than 30 bytes.
  if (name.size() < 4 || name.size() > 30) return unknown();
  // The first place that knows the name answers it: the door's own bodies, then the system
  // actions, then the table, then the names below. A name added in two places is served by the
  // earlier one.
  if (auto body = own_quick_body(name)) return (*body)(api, payload);
  if (auto answered = run_system_action(api, name, payload)) return std::move(*answered);
  if (auto row = quick_rows().find(name); row != quick_rows().end()) return call_handler(api, row->second, payload);
  if (name == "delete_node") {
    const json::Value* node = payload.get("name");
    // Deleting one node is deleting a list of one: {"name": "n1"} becomes {"names": ["n1"]}.
    // Without a name the list holds a null, {"names": [null]}, and the handler decides what that
    // means.
    json::Value names = json::Object{{"names", json::Array{node != nullptr ? *node : json::Value()}}};
    return call_handler(api, &ActionHandlers::delete_nodes, names);
  }
  if (name == "delete_binding") return delete_binding(api, payload);
  if (name == "save_profile") return settings::save_profile(api, payload);
  if (name == "switch_profile") return settings::switch_profile(api, payload);
  if (name == "delete_profile") return settings::delete_profile(api, payload);
  return unknown();
}

json::Value dispatch_action(DesktopApi& api, std::string_view name, json::Value payload) {
  // Handlers thus get an empty object in place of null, false, zero, an empty string or an empty
  // array. Truthy values of other types, such as true, "x" or [0], still reach them unchanged.
  if (!payload.truthy()) payload = json::Object{};

  switch (action_kind(name)) {
    case ActionKind::query: {
      // A query takes neither lane nor slot, so it can answer while a long task or a quick action
      // is running.
      auto reply = guarded([&] { return run_query_action(api, name, payload); });
      if (reply) return std::move(*reply);
      settings::record_exception(name, settings::error_code(reply.error()));
      // The same text goes to the log and into the reply. The status message is left alone, since
      // a query is not something the user set going as an operation.
      std::string hidden = hidden_text(api, reply.error());
      log_action_failure(name, hidden);
      return failure_reply(std::move(hidden));
    }
    case ActionKind::long_task: {
      TaskLane& lane = api.task_lane(lane_of(name));
      {
        // Testing and setting the flag under one lock keeps two callers from both finding the lane
        // idle. The lock ends before the task runs, so a second caller is refused at once and does
        // not wait for the task.
        std::lock_guard lock(lane.mutex);
        if (lane.busy) return error_reply(kLaneBusy);
        lane.busy = true;
      }
      auto result = guarded([&] { return run_long_task(api, name, payload); });
      // The reply, with any failure report, is built before the lane is released, so the next task
      // in the lane cannot start in the middle of it.
      json::Value reply = result ? ok_reply(std::move(*result)) : record_action_failure(api, name, result.error());
      release_lane(lane);
      return reply;
    }
    case ActionKind::quick: {
      if (!acquire_operation_slot(api, SlotMode::quick)) return error_reply(settings::kOperationBusy);
      // The name is set only once the slot is held and cleared before it is released. Cleared
      // later, it could wipe the name of the next holder.
      set_running_action(api, std::string(name));
      auto result = guarded([&] { return run_quick_action(api, name, payload); });
      // Runs after failed actions too, since an action may have changed the running state before
      // it failed, and while the slot still keeps other operations out.
      sync_restart_registration(api);
      set_running_action(api, "");
      release_operation_slot(api.operation_slot);
      invalidate_status_cache(api);
      return result ? ok_reply(std::move(*result)) : record_action_failure(api, name, result.error());
    }
    // A name of no known kind is answered without a failure record. A name that has a kind but is
    // found nowhere in its run function comes back as a refused error and is recorded.
    case ActionKind::unknown:
      break;
  }
  return error_reply(kUnknownAction);
}

// ---- ActionDispatcher -------------------------------------------------------------------

std::shared_ptr<DesktopApi> ActionDispatcher::api() const {
  // The dispatcher holds the state weakly: the state reaches its dispatcher through dispatch(),
  // and strong pointers in both directions would keep the two alive for good.
  auto strong = api_.lock();
  if (!strong) fatal("the desktop state is gone while dispatch still runs");
  return strong;
}

// The qualifier is needed in these wrappers, since the bare name would find the method itself. It
// names the namespace even though the class has a method called api, because a name before :: is
// never looked up as a function.
std::expected<settings::OperationGuard, AppError> ActionDispatcher::begin_operation(std::string_view action) {
  return api::begin_operation(*api(), action);
}

void ActionDispatcher::end_operation(settings::OperationGuard guard) { api::end_operation(*api(), std::move(guard)); }

std::expected<json::Value, AppError> ActionDispatcher::commit_from_action(json::Value document, std::string_view label,
                                                                          bool start) {
  return commit_->commit_from_action(std::move(document), label, start);
}

std::expected<void, AppError> ActionDispatcher::commit_settings(json::Value document, bool reset_route_health,
                                                                bool backup) {
  return commit_->commit_settings(std::move(document), reset_route_health, backup);
}

std::expected<std::optional<json::Value>, AppError> ActionDispatcher::verify_route_groups(json::Value document,
                                                                                          std::string_view status) {
  return commit_->verify_route_groups(std::move(document), status);
}

// Goes through the whole door again, with its lane or slot. A quick action run from inside an
// operation that already holds the slot under a name is therefore refused as busy.
json::Value ActionDispatcher::run_action(std::string_view name, json::Value payload) {
  return dispatch_action(*api(), name, std::move(payload));
}

void ActionDispatcher::set_status_message(std::string text) {
  // The listener comes first because the next line moves the text away.
  if (on_status_) on_status_(text);
  api::set_status_message(*api(), std::move(text));
}

}  // namespace tarvel::api
