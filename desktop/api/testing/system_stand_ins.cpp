/*
 * Routes system calls to the shared StandIns script, so a test decides their outcome and can read
 * back their arguments. Calls without a value to return go through done(), which keeps just
 * success or error; the two that yield JSON pass the played result on as it is. The two settings
 * flags choose between the script and the real browser functions.
 */
#include "desktop/api/testing/system_stand_ins.h"

#include "desktop/api/state/desktop_api.h"
#include "desktop/browser/chrome_shortcut_actions.h"
#include "desktop/settings/file_read.h"

namespace tarvel::api {

using settings::AppError;

std::expected<void, AppError> StandInSystemCalls::done(std::string_view op, json::Array args) {
  Played played = stand_ins_->call(op, std::move(args));
  if (!played.result) return std::unexpected(played.result.error());
  return {};
}

std::expected<json::Value, AppError> StandInSystemCalls::apply_webrtc_policy(bool undo) {
  return stand_ins_->call("apply_webrtc_policy", {undo}).result;
}

std::expected<void, AppError> StandInSystemCalls::launch_update_worker(bool rollback,
                                                                      const std::optional<std::string>& version) {
  // A missing version is recorded as null, so the argument list has two entries either way.
  return done("launch_update_worker", {rollback, version ? json::Value(*version) : json::Value()});
}

std::expected<void, AppError> StandInSystemCalls::set_chrome_shortcut_pending(DesktopApi& api, bool value) {
  if (!stand_ins_->scripted("set_chrome_shortcut_pending")) {
    // No call() happens on this path, so the record is made by hand before the real commit runs.
    stand_ins_->record("set_chrome_shortcut_pending", {value});
    return browser::set_chrome_shortcut_pending(api, value);
  }
  return done("set_chrome_shortcut_pending", {value});
}

std::expected<void, AppError> StandInSystemCalls::set_chrome_shortcut_opt_out(DesktopApi& api, bool value) {
  if (!stand_ins_->scripted("set_chrome_shortcut_opt_out")) {
    stand_ins_->record("set_chrome_shortcut_opt_out", {value});
    return browser::set_chrome_shortcut_opt_out(api, value);
  }
  return done("set_chrome_shortcut_opt_out", {value});
}

std::expected<json::Value, AppError> StandInSystemCalls::unbind_chrome_shortcut() {
  // The mutex is recursive, so a thread that already holds chrome_shortcut_lock() can still enter
  // here.
  std::lock_guard lock(shortcut_lock_);
  return stand_ins_->call("unbind_chrome_shortcut", {}).result;
}

std::expected<void, AppError> StandInSystemCalls::retry_pending_chrome_shortcut(DesktopApi&, bool force) {
  std::lock_guard lock(shortcut_lock_);
  return done("retry_pending_chrome_shortcut", {force});
}

std::expected<void, AppError> StandInSystemCalls::shell_open(const std::filesystem::path& target) {
  return done("shell_open", {settings::path_text(target)});
}

std::expected<void, AppError> StandInSystemCalls::set_autostart(bool enabled) {
  return done("set_autostart", {enabled});
}

}  // namespace tarvel::api
