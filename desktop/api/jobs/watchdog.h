// The scheduler's job "watchdog": once a second it pulls the core's log, refreshes the
// guard status, restarts a core that ended unasked (giving up when it keeps ending) and
// starts the route monitor. Steps that could collide with a user action only try the
// operation slot and skip their turn when it is taken.
#pragma once

#include <atomic>
#include <memory>

#include "common/json/value.h"
#include "common/sys/app_clock.h"
#include "desktop/api/jobs/busy_gate.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

struct WatchdogState {
  double session_next_at = sys::kNever;  // seconds since 1970
  double icon_next_at = sys::kNever;
  // The Chrome icon step's and the session refresh's own gates, so that a long task holding
  // the operation slot does not stop them.
  std::shared_ptr<BusyGate> icon_gate = std::make_shared<BusyGate>();
  std::shared_ptr<BusyGate> session_gate = std::make_shared<BusyGate>();
  // Set by the last route monitor thread when it has finished; none before the first.
  std::shared_ptr<std::atomic<bool>> route_monitor;
};

std::expected<void, settings::AppError> run_watchdog_job(WatchdogState& state, DesktopApi& api);


// Steps of the run, in their order.
std::expected<void, settings::AppError> refresh_guard_status(DesktopApi& api);
// The scheduler's background route check through the door; the reply is dropped.
void run_scheduled_check(const std::shared_ptr<DesktopApi>& api);
void restart_exited_core(DesktopApi& api);
void start_route_monitor(WatchdogState& state, DesktopApi& api, const json::Value& settings);

// The report until the service's status subsystem answers: the service is missing.
json::Value neutral_guard_status_report(double now);

}  // namespace tarvel::api
