/*
 * Carries out the actions that affect the whole application: quitting, restarting, relaunching
 * elevated, switching the tray mode and applying a held subscription update. The free functions do
 * the work, and the ActionHandlers methods at the end forward to them. Quit and restart go through
 * the shell's event emitter, while an elevated relaunch ends in the same quit path as a plain
 * quit. A null JSON value is the plain success answer; refusals come back as AppError.
 */
#include "desktop/api/door/app_switches.h"

#include <optional>
#include <string>
#include <vector>

#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/routes/route_actions.h"
#include "desktop/import/subscription_lookup.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::api {

using settings::AppError;

Reply request_quit(DesktopApi& api) {
  auto shell = api.event_emitter();
  // With no shell attached there is no window to close, so the call succeeds without touching the
  // backend.
  if (!shell) return json::Value();
  // The backend stops first: if that fails, the error is returned while the scheduler and the
  // window are still running.
  if (auto stopped = api.backend().stop(); !stopped) return std::unexpected(stopped.error());
  api.take_scheduler_stop();
  shell->quit_request();
  return json::Value();
}

Reply restart_app(DesktopApi& api, const json::Value& payload) {
  auto shell = api.event_emitter();
  if (!shell) return std::unexpected(AppError::refused(std::string(kRestartUnsupported)));
  const json::Value* enable = payload.get("enable_proxy");
  // Only a JSON true turns the proxy on after the restart; 1, "true" or a missing member count as
  // false.
  shell->restart_request(enable != nullptr && enable->is_bool() && enable->as_bool());
  return json::Value();
}

Reply elevate(DesktopApi& api, const json::Value& payload) {
  std::vector<std::string> arguments{"--elevated", "--home", settings::data_dir().string()};
  const json::Value* purpose = payload.get("purpose");
  auto is = [&](std::string_view text) { return purpose != nullptr && purpose->is_string() && purpose->as_string() == text; };
  // With a truthy `proxy_on` and a running core, the arguments end in --tray-tun with-proxy --tray
  // --resume-listeners. The purpose "guard" adds nothing to the common ones, and any other
  // purpose, or none, adds --start.
  if (is("tray_tun")) {
    arguments.insert(arguments.end(), {"--tray-tun", json::truthy(payload.get("proxy_on")) ? "with-proxy" : "alone", "--tray"});
    if (api.backend().core_running()) arguments.emplace_back("--resume-listeners");
  } else if (is("tun_with_proxy")) {
    arguments.insert(arguments.end(), {"--tray-tun", "with-proxy"});
  } else if (!is("guard")) {
    arguments.emplace_back("--start");
  }
  const auto& relaunch = api.environment().relaunch_elevated;
  // This instance quits only after the relaunch has reported success; an unset slot counts as
  // declined, so the application stays open.
  if (!relaunch || !relaunch(arguments)) return std::unexpected(AppError::refused(std::string(kElevationDeclined)));
  return request_quit(api);
}

Reply set_tray_mode(DesktopApi& api, const json::Value& payload) {
  core::Backend& backend = api.backend();
  // Stays true while no core runs. With a running core it is true only if the system proxy check
  // returns an empty answer, and an error from that check ends the call before the mode is even
  // read.
  bool proxy_switch = true;
  if (backend.core_running()) {
    auto pointing = backend.check_system_proxy();
    if (!pointing) return std::unexpected(pointing.error());
    proxy_switch = pointing->empty();
  }
  const json::Value* mode = payload.get("mode");
  std::string_view name = mode != nullptr && mode->is_string() ? std::string_view(mode->as_string()) : "";
  if (name == "system_proxy") return set_system_proxy(api, proxy_switch, true);
  if (name != "tun") return std::unexpected(AppError::refused(std::string(kUnknownTrayMode)));

  json::Value prepare = json::Object{{"enable_after_update", true}, {"tun", true}};
  const json::Value* resume = payload.get("resume_proxy");
  // A boolean `resume_proxy` means the caller has decided about the proxy: the service is prepared
  // first, and the proxy is switched on only if that worked and the value is true. Without a
  // boolean, the current guard state decides below.
  if (resume != nullptr && resume->is_bool()) {
    if (auto prepared = api.action_handlers().prepare_guard_service(api, prepare); !prepared) {
      return std::unexpected(prepared.error());
    }
    if (resume->as_bool()) return set_system_proxy(api, true, true);
    return json::Value();
  }
  const json::Value* guard = api.current_settings()->get("system_guard_enabled");
  bool guard_on = guard != nullptr && guard->is_bool() && guard->as_bool();
  // An active app binding on a running core, or the guard setting being on, leads to the guard
  // switches with `enabled` false and `tun` true; otherwise the service is prepared.
  if ((backend.core_running() && backend.app_binding_active()) || guard_on) {
    return api.action_handlers().set_guard_switches(api, json::Object{{"enabled", false}, {"tun", true}});
  }
  return api.action_handlers().prepare_guard_service(api, prepare);
}

Reply apply_subscription_update(DesktopApi& api, const json::Value& payload) {
  const json::Value* id_member = payload.get("id");
  json::Value id = id_member != nullptr ? *id_member : json::Value();
  auto settings = api.current_settings();
  const json::Value* subscription = imports::find_subscription_by_id(*settings, id);
  if (subscription == nullptr) return std::unexpected(AppError::refused(std::string(imports::kSubscriptionRemoved)));
  std::optional<json::Value> refresh;
  {
    // The update is copied out, so the mutex is free again before the import service runs. The
    // held entry is not removed here.
    std::lock_guard lock(api.pending_updates_mutex);
    if (const json::Value* held = api.pending_subscription_updates.find(id.is_string() ? id.as_string() : std::string())) {
      refresh = *held;
    }
  }
  if (!refresh) return std::unexpected(AppError::refused("没有待应用的订阅更新。"));
  // A missing or non-text member becomes an empty string.
  auto text_of = [&](std::string_view key) {
    const json::Value* member = subscription->get(key);
    return member != nullptr && member->is_string() ? member->as_string() : std::string();
  };
  const auto& services = api.environment().import_services;
  if (!services) return std::unexpected(AppError::refused("未知操作"));
  return services->update_subscription(text_of("url"), text_of("name"), *refresh, std::nullopt);
}

// ---- the action entry's methods -----------------------------------------------------------

using Result = ActionHandlers::Result;

Result ActionHandlers::request_quit(DesktopApi& api, const json::Value&) { return api::request_quit(api); }
// The `api::` qualifier is needed: inside the method a plain `restart_app` would name the method
// itself and recurse without end.
Result ActionHandlers::restart_app(DesktopApi& api, const json::Value& payload) { return api::restart_app(api, payload); }
Result ActionHandlers::elevate(DesktopApi& api, const json::Value& payload) { return api::elevate(api, payload); }
Result ActionHandlers::apply_subscription_update(DesktopApi& api, const json::Value& payload) {
  return api::apply_subscription_update(api, payload);
}
Result ActionHandlers::set_tray_mode(DesktopApi& api, const json::Value& payload) { return api::set_tray_mode(api, payload); }

}  // namespace tarvel::api
