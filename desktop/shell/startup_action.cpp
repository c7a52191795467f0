/*
 * Turns launch options into at most one backend action, sends it and judges the reply. The watch
 * thread's body builds on this: it runs the action, brings up the window if a login start failed,
 * hands a recovery notice to a thread of its own, and starts the scheduler last.
 */
#include "desktop/shell/startup_action.h"

#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "desktop/updater/release_version.h"
#include "tarvel/build_values.h"

namespace tarvel::shell {

namespace {

const json::Value* member(const json::Value& value, std::string_view key) {
  return value.is_object() ? value.as_object().find(key) : nullptr;
}

// Only a real JSON true counts; a missing member or the number 1 reads as false.
bool is_true(const json::Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

}  // namespace

bool started_after_update(const LaunchOptions& options) {
  if (!options.ready_version) return false;
  auto ready = updater::parse_release_version(*options.ready_version);
  auto running = updater::parse_release_version(build_values::version);
  // Both versions must parse before they are compared, and an equal version is not an update.
  return ready && running && *ready < *running;
}

// The order of the checks is the priority, since options can match several rows: tray_tun with
// autostart gives tray_mode only.
std::optional<StartupAction> choose_startup_action(const LaunchOptions& o) {
  using json::Object;
  using json::Value;
  if (started_after_update(o)) return StartupAction{"start", Value(Object{{"after_update", Value(true)}})};
  if (o.tray_tun) {
    return StartupAction{"tray_mode", Value(Object{{"mode", Value("tun")},
                                                   {"resume_proxy", Value(*o.tray_tun == "with-proxy")},
                                                   {"resume_listeners", Value(o.resume_listeners)}})};
  }
  if (o.autostart) return StartupAction{"start", Value(Object{{"autostart", Value(true)}})};
  // Stands before the start check, so a restart that resumes the proxy sends system_proxy even
  // when start is also set.
  if (o.restart && o.resume_proxy && !o.recover) {
    return StartupAction{"system_proxy", Value(Object{{"enabled", Value(true)}})};
  }
  if (!o.start) return std::nullopt;
  if (!o.recover) return StartupAction{"start", Value()};
  return StartupAction{"start", Value(Object{{"resume_proxy", Value(o.resume_proxy)},
                                             {"resume_app_capture", Value(o.resume_app_capture)}})};
}

bool run_startup_action(Backend& backend, const LaunchOptions& options, settings::MessageBoxes* boxes) {
  std::optional<StartupAction> chosen = choose_startup_action(options);
  if (!chosen) return true;
  json::Value reply = backend.call(chosen->action, chosen->payload);
  const json::Value* error = member(reply, "error");
  // A recovery stays silent here because its outcome goes into the restart notice.
  if (options.tray_tun && !options.recover && boxes != nullptr && error != nullptr && error->is_string()) {
    boxes->show_message_box(error->as_string(), false);
  }
  if (!is_true(member(reply, "ok"))) return false;
  const json::Value* value = member(reply, "value");
  // An ok reply can still ask for elevation, which means the action has not been carried out.
  return !(value != nullptr && is_true(member(*value, "elevation_required")));
}

void run_watch_thread(const WatchInputs& inputs) {
  bool succeeded = true;
  // After an update the action waits for the new page's mount report instead.
  if (!started_after_update(inputs.options)) {
    succeeded = run_startup_action(*inputs.backend, inputs.options, inputs.boxes.get());
    if (!succeeded && inputs.options.autostart && inputs.show_window) inputs.show_window();
  }
  if (inputs.options.recover && inputs.pending_message) {
    // The thread is detached and may outlive `inputs`, so it captures copies; the shared pointers
    // keep the backend and the pending message alive. Waiting for the crash check there does not
    // hold up the scheduler.
    bool started = sync::spawn_detached_named(
        "tarvel-restart-notice", [backend = inputs.backend, pending = inputs.pending_message, crash = inputs.crash_check,
                                  succeeded, focus = inputs.window_has_focus] {
          show_restart_notice(crash, succeeded, *pending, *backend, focus);
        });
    if (!started) log::warning("tarvel_lib::shell", "无法显示重启提示：" + sync::last_spawn_error());
  }
  inputs.backend->start_scheduler(inputs.tray_refresh);
}

}  // namespace tarvel::shell
