// The application's periodic background work: one scheduler thread keeps a table of six
// jobs, hands each due job to a worker thread of its own, and takes it back when it ends,
// so a job never runs twice at once and a slow job never holds up the others. The quit
// sequence stops it and the other background workers and stops the core.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/sync/wait_first.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;
using settings::AppError;

using JobResult = std::expected<void, AppError>;
// A job with its private state; called with the state object, one run at a time.
using JobBody = std::function<JobResult(DesktopApi&)>;

struct ScheduledJob {
  std::string_view name;
  JobBody job;
  double next_due = 0;  // seconds of the scheduler's clock
  double period = 0;
};

// The scheduler's monotonic clock and its sleep; tests move a clock of their own.
struct SchedulerClock {
  std::function<double()> now;
  sync::WaitUntil wait;
};
SchedulerClock real_scheduler_clock();

// The six rows in their order; all due at `start`, the watchdog one second later.
std::vector<ScheduledJob> scheduler_jobs(std::function<bool()> tray_refresh, double start, double wall_start);

// Runs the scheduler on the calling thread until the application quits.
void start_scheduler(const std::shared_ptr<DesktopApi>& api, std::function<bool()> tray_refresh,
                     SchedulerClock clock = real_scheduler_clock());
// The same over a table of the caller's.
void run_scheduler(const std::shared_ptr<DesktopApi>& api, std::vector<ScheduledJob> table, SchedulerClock clock);

// One run of a job as a worker runs it: nothing once quitting; a failure or an exception
// is logged with the job's name. The next run falls due one period after this one ended.
void run_job_guarded(DesktopApi& api, ScheduledJob& row, const SchedulerClock& clock);

// The job "tray": a tray refresh that reports a change empties the status cache.
JobResult run_tray_job(const std::function<bool()>& tray_refresh, DesktopApi& api);

// The quit sequence: stops the scheduler and the background workers, waits up to 2 s for
// a running operation, stops the core. Every failure is logged and passed over.
void shutdown_scheduler(DesktopApi& api);

// The scheduler on a thread of its own, "tarvel-scheduler", for the shell.
class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler() { stop(); }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the thread, once; later calls and calls after stop do nothing.
  void start(std::shared_ptr<DesktopApi> api, std::function<bool()> tray_refresh);
  // Makes the tray job due at once (a tray action changed what it shows).
  void wake_tray();
  // Waits for the thread, which ends once the application is quitting.
  void stop();

 private:
  std::mutex mutex_;
  bool started_ = false;
  std::shared_ptr<DesktopApi> api_;
  std::optional<std::jthread> thread_;
};

}  // namespace tarvel::api
