/*
 * Serves the window from loaded settings alone, with fixed idle values for the state it does not
 * have yet. Actions go through window_action, which handles quit and restart and leaves other
 * names to the caller, who refuses them here. The mutex guards the host and the status message;
 * the settings, the home folder and the theme probe are set once in the constructor and read
 * without it.
 */
#include "desktop/shell/startup_backend.h"

#include "desktop/shell/theme.h"
#include "tarvel/build_values.h"

namespace tarvel::shell {

namespace {

json::Value ok(json::Value value) {
  return json::Value(json::Object{{"ok", json::Value(true)}, {"value", std::move(value)}});
}

json::Value refused(std::string text) {
  return json::Value(json::Object{{"ok", json::Value(false)}, {"error", json::Value(std::move(text))}});
}

}  // namespace

// Returns a reference into `settings`, or to a static null when the member is missing, so the
// document must outlive the result.
const json::Value& saved_preferences(const json::Value& settings) {
  static const json::Value kNone;
  const json::Value* member = settings.is_object() ? settings.as_object().find("ui_preferences") : nullptr;
  return member != nullptr ? *member : kNone;
}

std::optional<json::Value> window_action(const std::shared_ptr<api::EventEmitter>& host, const std::string& action,
                                         const json::Value& payload) {
  if (action == "quit") {
    // Without a window there is nothing to end yet.
    if (host) host->quit_request();
    return ok(json::Value());
  }
  if (action == "restart") {
    if (!host) return refused("当前启动方式不支持重启，请完全退出后重新打开。");
    const json::Value* enable = payload.is_object() ? payload.as_object().find("enable_proxy") : nullptr;
    // Only a JSON true resumes the proxy; the number 1 or a payload that is not an object gives a
    // plain restart.
    host->restart_request(enable != nullptr && enable->is_bool() && enable->as_bool());
    return ok(json::Value());
  }
  return std::nullopt;
}

StartupBackend::StartupBackend(json::Value settings, std::string home, std::function<bool()> system_dark)
    : settings_(std::move(settings)), home_(std::move(home)), system_dark_(std::move(system_dark)) {}

void StartupBackend::attach_window(std::shared_ptr<api::EventEmitter> host) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

json::Value StartupBackend::call(const std::string& action, const json::Value& payload) {
  // Copying the pointer under the lock keeps the host alive, and releasing the lock before the
  // action lets the host call back into this object without a deadlock.
  std::shared_ptr<api::EventEmitter> host;
  {
    std::lock_guard lock(mutex_);
    host = host_;
  }
  if (auto reply = window_action(host, action, payload)) return *reply;
  return refused("未知操作");
}

// The revisions are ignored, so each call returns the full snapshot. Preferences that are not an
// object become an empty one.
json::Value StartupBackend::snapshot(const json::Array&) {
  std::string message;
  {
    std::lock_guard lock(mutex_);
    message = message_;
  }
  return json::Value(json::Object{
      {"config_revision", json::Value(0)},
      {"ui_build", json::Value(build_values::expected_ui)},
      {"version", json::Value(build_values::version)},
      {"message", json::Value(std::move(message))},
      {"busy", json::Value(false)},
      {"running", json::Value(false)},
      {"home", json::Value(home_)},
      {"ui_preferences",
       saved_preferences(settings_).is_object() ? saved_preferences(settings_) : json::Value(json::Object())},
  });
}

void StartupBackend::set_status_message(const std::string& text) {
  std::lock_guard lock(mutex_);
  message_ = text;
}

std::string StartupBackend::theme_background() {
  // Without a probe the desktop counts as light.
  return theme_background_for(saved_preferences(settings_), system_dark_ ? system_dark_ : [] { return false; });
}

}  // namespace tarvel::shell
