#include "desktop/api/jobs/watchdog.h"

#include <algorithm>
#include <fmt/format.h>
#include <mutex>
#include <string>

#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/jobs/chrome_follow_up.h"
#include "desktop/api/browser/chrome_region.h"
#include "desktop/api/jobs/dns_guard_retry.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/checks/recovery_check.h"
#include "desktop/api/checks/route_health.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kDesktopLog = "tarvel.desktop";
constexpr std::string_view kTimeline = "tarvel.timeline";
constexpr double kGuardFastRefresh = 2.0;
constexpr double kGuardRefresh = 60.0;
constexpr double kRestartWindow = 600.0;
constexpr std::size_t kRestartsBeforeGivingUp = 2;
constexpr double kRouteMonitorInterval = 60.0;
constexpr std::string_view kGaveUp = "内核反复退出，已停止自动重启。请导出诊断包。";
constexpr std::string_view kRecoveryFailed = "内核恢复失败，请检查配置后手动启动。";

// Frees the slot on every way out of a step that took it.
struct SlotHold {
  OperationSlot& slot;
  ~SlotHold() { release_operation_slot(slot); }
};

template <typename T>
std::string number_or_unknown(const std::optional<T>& value) {
  return value ? std::to_string(*value) : std::string("未知");
}

}  // namespace

json::Value neutral_guard_status_report(double now) {
  return json::Object{{"checked_at", now},       {"guard_status", "missing"}, {"service_version", nullptr},
                      {"wfp", false},            {"guard_switch", false},     {"mail_verdict", nullptr},
                      {"service_action", "install"}, {"error", ""},           {"active", false}};
}

std::expected<void, settings::AppError> refresh_guard_status(DesktopApi& api) {
  double interval = api.guard_service_wait_until.load() > api.wall_clock() ? kGuardFastRefresh : kGuardRefresh;
  double checked_at = 0;
  {
    std::lock_guard lock(api.last_guard_status_mutex);
    if (api.last_guard_status) checked_at = number_value(api.last_guard_status->get("checked_at")).value_or(0);
  }
  if (api.wall_clock() - checked_at < interval) return {};
  if (!try_take_operation_slot(api.operation_slot)) return {};
  SlotHold hold{api.operation_slot};
  const auto& report = api.environment().guard_status_report;
  if (report) {
    report(api);
  } else {
    json::Value neutral = neutral_guard_status_report(api.wall_clock());
    std::lock_guard lock(api.last_guard_status_mutex);
    api.last_guard_status = std::move(neutral);
  }
  api.notify_changed();
  return {};
}

void run_scheduled_check(const std::shared_ptr<DesktopApi>& api) {
  api->dispatch().run_action("check", json::Object{{"scheduled", true}});
}

void restart_exited_core(DesktopApi& api) {
  core::Backend& backend = api.backend();
  if (!backend.core_exited()) return;
  if (!try_take_operation_slot(api.operation_slot)) return;
  SlotHold hold{api.operation_slot};
  double now = api.clock();
  settings::record_exception("core", "unexpected_exit");
  std::size_t restarts = 0;
  {
    std::lock_guard lock(api.auto_restarts_mutex);
    std::erase_if(api.auto_restarts, [now](double at) { return !(now - at < kRestartWindow); });
    restarts = api.auto_restarts.size();
  }
  log::warning(kTimeline, fmt::format("内核异常退出 · PID {} · 退出码 {} · 最近重启 {} 次",
                                      number_or_unknown(backend.core_pid()), number_or_unknown(backend.core_exit_code()),
                                      restarts));
  api.reset_route_health();
  {
    std::lock_guard lock(api.auto_restarts_mutex);
    restarts = api.auto_restarts.size();
  }
  if (restarts > kRestartsBeforeGivingUp) {
    if (backend.stop()) {
      api.set_status_message(std::string(kGaveUp));
    } else {
      api.set_status_message(std::string(kRecoveryFailed));
    }
    return;
  }
  {
    std::lock_guard lock(api.auto_restarts_mutex);
    api.auto_restarts.push_back(now);
  }
  if (!backend.restart()) {
    log::error(kTimeline, "内核重启失败");
    api.set_status_message(std::string(kRecoveryFailed));
    return;
  }
  api.last_health_check.store(sys::kNever);
  std::optional<json::Value> request = backend.last_start_request();
  json::Value settings = request ? std::move(*request) : *api.settings();
  const auto& check = api.environment().verify_recovery;
  api.set_status_message(check ? check(settings) : verify_recovery(api, settings));
}

void start_route_monitor(WatchdogState& state, DesktopApi& api, const json::Value& settings) {
  // A new settings document has no member yet, and the settings view shows it ticked.
  const json::Value* enabled = settings.get("monitor_enabled");
  if (enabled != nullptr && !enabled->truthy()) return;
  if (api.health_check_running.load()) return;
  if (!(api.clock() - api.last_health_check.load() >= kRouteMonitorInterval)) return;
  if (!health_check_precondition(api)) return;
  if (state.route_monitor) {
    if (!state.route_monitor->load()) return;
    state.route_monitor.reset();
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  bool started = sync::spawn_detached_named("tarvel-route-monitor", [api = api.self(), done] {
    run_scheduled_check(api);
    done->store(true);
  });
  if (!started) {
    log::warning(kDesktopLog, fmt::format("无法启动后台任务 tarvel-route-monitor：{}", sync::last_spawn_error()));
    return;
  }
  state.route_monitor = std::move(done);
}

std::expected<void, settings::AppError> run_watchdog_job(WatchdogState& state, DesktopApi& api) {
  api.backend().poll_core_log();
  double started = std::max(api.wall_clock(), 0.0);
  if (auto retried = retry_chrome_icon(state, api, started); !retried) return retried;
  start_scheduled_chrome_region_check(api);
  read_chrome_session(state, api, started);
  if (auto refreshed = refresh_guard_status(api); !refreshed) return refreshed;
  restart_exited_core(api);
  std::shared_ptr<const json::Value> settings = api.settings();
  start_route_monitor(state, api, *settings);
  retry_dns_guard(api, *settings, started);
  return {};
}

}  // namespace tarvel::api
