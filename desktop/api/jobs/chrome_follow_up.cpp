#include "desktop/api/jobs/chrome_follow_up.h"

#include <mutex>
#include <utility>

#include "common/log/log.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/api/jobs/watchdog.h"

namespace tarvel::api {

namespace {

constexpr double kIconRetrySeconds = 15.0;
constexpr double kSessionReadSeconds = 5.0;

}  // namespace

std::expected<void, settings::AppError> retry_chrome_icon(WatchdogState& state, DesktopApi& api, double started) {
  if (started < state.icon_next_at) return {};
  if (!try_enter_busy_gate(*state.icon_gate)) return {};
  BusyGateHold hold(*state.icon_gate);
  if (api.environment().system_calls) {
    if (auto retried = api.system_calls().retry_pending_chrome_shortcut(api, false); !retried) {
      if (retried.error().code == settings::ErrorCode::invalid_json) return std::unexpected(retried.error());
      log::warning("tarvel.desktop", "无法读取 Chrome 图标绑定或启动本地链路查询：" + retried.error().message);
    }
  }
  state.icon_next_at = started + kIconRetrySeconds;
  return {};
}

void read_chrome_session(WatchdogState& state, DesktopApi& api, double started) {
  if (started < state.session_next_at) return;
  state.session_next_at = started + kSessionReadSeconds;
  const DesktopApiEnvironment& environment = api.environment();
  std::optional<json::Value> follow;
  {
    std::lock_guard lock(api.app_state_lock);
    if (environment.chrome_follow_state) follow = environment.chrome_follow_state(api);
  }
  if (!follow) return;
  double expires_at = number_value(follow->get("expires_at")).value_or(0);
  if (!(expires_at > api.wall_clock())) return;
  if (!try_enter_busy_gate(*state.session_gate)) return;
  BusyGateHold hold(*state.session_gate);
  browser::ChromeSession reading =
      environment.chrome_session_country ? environment.chrome_session_country() : browser::ChromeSession{2, ""};
  bool changed;
  {
    std::lock_guard state_lock(api.app_state_lock);
    {
      std::lock_guard lock(api.chrome.chrome_session_reading_mutex);
      changed = api.chrome.chrome_session_reading != reading;
      api.chrome.chrome_session_reading = reading;
    }
    // The snapshot's `chrome_running` follows the same reading: 0 running, 1 not, 2 unknown.
    std::optional<bool> running;
    if (reading.state_code == 0) running = true;
    if (reading.state_code == 1) running = false;
    std::lock_guard lock(api.chrome.running_mutex);
    changed = changed || api.chrome.running != running;
    api.chrome.running = running;
  }
  if (changed) api.notify_changed();
}

}  // namespace tarvel::api
