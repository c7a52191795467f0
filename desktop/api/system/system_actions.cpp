#include "desktop/api/system/system_actions.h"

#include <mutex>
#include <string>

#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/system_calls.h"
#include "desktop/platform/autostart.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::api {

namespace {

using settings::AppError;
using Result = std::expected<json::Value, AppError>;

// The page re-reads the settings view, and with it the policy state or the autostart
// reading, once the revision has moved.
void raise_config_revision(DesktopApi& api) { api.config_revision.fetch_add(1); }

Result webrtc_policy(DesktopApi& api, bool undo) {
  auto applied = api.system_calls().apply_webrtc_policy(undo);
  raise_config_revision(api);
  if (applied) return std::move(*applied);
  std::string prefix(undo ? kWebrtcUndoFailed : kWebrtcFixFailed);
  return std::unexpected(AppError::refused(prefix + applied.error().message));
}

// The update worker waits for this process to end, so a started switch quits at once.
Result switch_release(DesktopApi& api, bool rollback, std::optional<std::string> version) {
  if (auto launched = api.system_calls().launch_update_worker(rollback, version); !launched) {
    return std::unexpected(launched.error());
  }
  return api.action_handlers().request_quit(api, json::Object{});
}

Result apply_update(DesktopApi& api, const json::Value& payload) {
  const json::Value* version = payload.get("version");
  return switch_release(api, false,
                        version != nullptr && version->is_string() ? std::optional(version->as_string()) : std::nullopt);
}

// Held across all steps is the shortcut lock, not the state lock: the unbind may wait for
// an unelevated worker for seconds, and snapshots and other commits must not wait with it.
// The commits take the state lock themselves; the scheduler's retry takes the same
// shortcut lock, so it cannot come in between.
Result chrome_shortcut_unbind(DesktopApi& api) {
  SystemCalls& calls = api.system_calls();
  std::lock_guard shortcut(calls.chrome_shortcut_lock());
  if (auto cleared = calls.set_chrome_shortcut_pending(api, false); !cleared) return std::unexpected(cleared.error());
  auto unbound = calls.unbind_chrome_shortcut();
  if (!unbound) return std::unexpected(unbound.error());
  if (auto opted = calls.set_chrome_shortcut_opt_out(api, true); !opted) return std::unexpected(opted.error());
  {
    std::lock_guard follow(api.chrome.follow_mutex);
    api.chrome.follow.reset();
  }
  if (auto retried = calls.retry_pending_chrome_shortcut(api, false); !retried) {
    return std::unexpected(retried.error());
  }
  return std::move(*unbound);
}

Result open_folder(DesktopApi& api, const json::Value& payload) {
  const json::Value* kind = payload.get("kind");
  std::filesystem::path folder = settings::data_dir();
  if (kind != nullptr && *kind == json::Value("logs")) folder /= "logs";
  if (auto made = settings::create_private_folders(folder); !made) return std::unexpected(made.error());
  if (auto opened = api.system_calls().shell_open(folder); !opened) return std::unexpected(opened.error());
  return json::Value();
}

Result set_autostart(DesktopApi& api, const json::Value& payload) {
  auto enabled = platform::autostart_choice(payload);
  if (!enabled) return std::unexpected(enabled.error());
  auto done = api.system_calls().set_autostart(*enabled);
  raise_config_revision(api);
  if (!done) return std::unexpected(done.error());
  return json::Value();
}

}  // namespace

std::optional<Result> run_system_action(DesktopApi& api, std::string_view name, const json::Value& payload) {
  if (name == "fix_webrtc") return webrtc_policy(api, false);
  if (name == "undo_webrtc_fix") return webrtc_policy(api, true);
  if (name == "apply_update") return apply_update(api, payload);
  if (name == "rollback_update") return switch_release(api, true, std::nullopt);
  if (name == "chrome_shortcut_unbind") return chrome_shortcut_unbind(api);
  if (name == "folder") return open_folder(api, payload);
  if (name == "set_autostart") return set_autostart(api, payload);
  return std::nullopt;
}

}  // namespace tarvel::api
