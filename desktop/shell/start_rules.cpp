#include "desktop/shell/start_rules.h"

namespace tarvel::shell {

double instance_wait_seconds(const LaunchArgs& args) {
  return args.elevated || args.recover || args.restart ? 15.0 : 0.0;
}

bool app_capture_wanted(const json::Value& settings) {
  return settings.is_object() && json::truthy(settings.as_object().find("app_capture"));
}

bool start_wants_capture(const LaunchArgs& args, const json::Value* settings) {
  if (args.recover) return args.tray_tun.has_value() || (args.start && args.resume_app_capture);
  return !args.autostart && settings != nullptr && app_capture_wanted(*settings);
}

StartDecision decide_start(bool wants_capture, bool allowed, bool elevated, bool recover, bool relaunch_possible,
                           const std::function<bool()>& relaunch) {
  if (!wants_capture || allowed) return StartDecision::start_here;
  if (elevated) return recover ? StartDecision::start_without_capture : StartDecision::refuse;
  // Where no elevated instance can ever be started, ending would leave the user no way to
  // reach the settings and turn capture off: the start goes on without capture rights.
  if (!relaunch_possible) return StartDecision::start_without_capture;
  if (relaunch()) return StartDecision::relaunched;
  // Declined or failed: quietly over, unless recovering after a crash.
  return recover ? StartDecision::start_without_capture : StartDecision::relaunch_failed;
}

platform::RestartMode initial_restart_mode(const LaunchArgs& args) {
  if (!args.recover) return platform::RestartMode::tray();
  if (args.tray_tun) return platform::RestartMode::tray_tun(*args.tray_tun == "with-proxy");
  if (args.start) return platform::RestartMode::start(args.resume_proxy, args.resume_app_capture);
  return platform::RestartMode::tray();
}

}  // namespace tarvel::shell
