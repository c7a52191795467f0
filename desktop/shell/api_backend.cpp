#include "desktop/shell/api_backend.h"

#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "desktop/api/door/dispatch.h"
#include "desktop/api/system/update_state.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/jobs/scheduler.h"
#include "desktop/api/snapshot/snapshot.h"
#include "desktop/shell/theme.h"

namespace tarvel::shell {

ApiBackend::ApiBackend(std::shared_ptr<api::DesktopApi> api, std::function<bool()> system_dark)
    : api_(std::move(api)), system_dark_(std::move(system_dark)) {}

void ApiBackend::attach_window(std::shared_ptr<api::EventEmitter> host) {
  api_->set_event_emitter(std::move(host));
  // The start-up update check runs once, beside the window; it owns a share of the API so
  // that a quit during a slow feed does not wait for it.
  std::call_once(update_check_started_, [this] {
    sync::spawn_detached_named("tarvel-update-check", [api = api_] { api::check_update_at_start(*api); });
  });
}

json::Value ApiBackend::call(const std::string& action, const json::Value& payload) {
  return api::dispatch_action(*api_, action, payload);
}

json::Value ApiBackend::snapshot(const json::Array& revisions) { return api::snapshot(*api_, revisions); }

void ApiBackend::set_status_message(const std::string& text) { api::set_status_message(*api_, text); }

RunningMode ApiBackend::refresh_restart_registration() {
  api::RunningState state = api::refresh_restart_registration(*api_);
  RunningMode mode;
  mode.core_running = state.core_running;
  if (state.system_proxy != api::ProxyReading::unknown) mode.system_proxy = state.system_proxy == api::ProxyReading::on;
  // The mark shows TUN capture itself, whatever its scope: a click on it turns that capture off.
  mode.tun = state.core_running && state.app_capture_running;
  return mode;
}

SharedSettings ApiBackend::shared_settings() {
  return SharedSettings{api_->current_settings(), !api::running_action(*api_).empty()};
}

bool ApiBackend::core_running() { return api_->backend().core_running(); }

void ApiBackend::start_scheduler(std::function<bool()> tray_refresh) {
  if (api_->quitting()) return;
  scheduler_.start(api_, std::move(tray_refresh));
}

void ApiBackend::shutdown_scheduler() {
  api::shutdown_scheduler(*api_);
  scheduler_.stop();
}

std::string ApiBackend::theme_background() {
  json::Value preferences(api_->copy_ui_preferences());
  return theme_background_for(preferences, system_dark_ ? system_dark_ : [] { return false; });
}

}  // namespace tarvel::shell
