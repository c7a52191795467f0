#include "desktop/api/jobs/scheduler.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <utility>

#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "common/sys/app_clock.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/state/replies.h"
#include "desktop/api/jobs/subscription_refresh_job.h"
#include "desktop/api/jobs/subscription_usage_job.h"
#include "desktop/api/jobs/watchdog.h"
#include "desktop/checks/exit_stability.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kDesktopLog = "tarvel.desktop";
constexpr double kSpawnRetrySeconds = 1.0;

// Rows handed back by the workers; once the scheduler has left its loop they are dropped.
struct Completion {
  std::mutex mutex;
  std::deque<ScheduledJob> rows;
  bool closed = false;
  std::shared_ptr<sync::Waker> waker;

  void send(ScheduledJob row) {
    {
      std::lock_guard lock(mutex);
      if (closed) return;  // the row and its state go with this thread
      rows.push_back(std::move(row));
    }
    waker->wake();
  }
  std::optional<ScheduledJob> take() {
    std::lock_guard lock(mutex);
    if (rows.empty()) return std::nullopt;
    ScheduledJob row = std::move(rows.front());
    rows.pop_front();
    return row;
  }
  bool ready() {
    std::lock_guard lock(mutex);
    return !rows.empty();
  }
};

JobResult call_job(ScheduledJob& row, DesktopApi& api) {
  try {
    return row.job(api);
  } catch (...) {
    return std::unexpected(AppError::internal(panic_payload_text(std::current_exception())));
  }
}

template <typename Job>
ScheduledJob row(std::string_view name, double period, double first_due, Job job) {
  return ScheduledJob{name, JobBody(std::move(job)), first_due, period};
}

}  // namespace

SchedulerClock real_scheduler_clock() {
  return SchedulerClock{sys::monotonic_seconds, [](sync::Waker& waker, std::uint64_t seen, std::optional<double> deadline) {
                          std::optional<std::chrono::steady_clock::time_point> until;
                          if (deadline) {
                            auto left = std::chrono::duration<double>(std::max(*deadline - sys::monotonic_seconds(), 0.0));
                            until = std::chrono::steady_clock::now() +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
                          }
                          waker.wait_after(seen, until);
                        }};
}

std::vector<ScheduledJob> scheduler_jobs(std::function<bool()> tray_refresh, double start, double wall_start) {
  std::vector<ScheduledJob> table;
  table.push_back(row("tray", 1, start, [tray_refresh = std::move(tray_refresh)](DesktopApi& api) {
    return run_tray_job(tray_refresh, api);
  }));
  table.push_back(row("mail-rule-notice", 3, start,
                      [since_ms = static_cast<std::int64_t>(wall_start * 1000)](DesktopApi& api) mutable -> JobResult {
                        const auto& job = api.environment().check_mail_rules;
                        return job ? job(api, since_ms) : JobResult{};
                      }));
  table.push_back(row("claude-guard-usage", 3, start, [flag = false](DesktopApi& api) mutable -> JobResult {
    const auto& job = api.environment().check_claude_connection_job;
    return job ? job(api, flag) : JobResult{};
  }));
  table.push_back(row("subscription-usage", 60, start, [state = SubscriptionUsageState{}](DesktopApi& api) mutable {
    return refresh_subscription_usage_job(state, api);
  }));
  table.push_back(row("subscription-refresh", 60, start, [state = SubscriptionRefreshState{}](DesktopApi& api) mutable {
    return refresh_subscriptions_job(state, api);
  }));
  table.push_back(row("watchdog", 1, start + 1, [state = WatchdogState{}](DesktopApi& api) mutable {
    return run_watchdog_job(state, api);
  }));
  return table;
}

JobResult run_tray_job(const std::function<bool()>& tray_refresh, DesktopApi& api) {
  if (tray_refresh && tray_refresh()) invalidate_status_cache(api);
  return {};
}

void run_job_guarded(DesktopApi& api, ScheduledJob& row, const SchedulerClock& clock) {
  JobResult result = call_job(row, api);
  if (!result) log::error(kDesktopLog, fmt::format("后台调度任务 {} 失败：{}", row.name, result.error().message));
  row.next_due = clock.now() + row.period;
}

void start_scheduler(const std::shared_ptr<DesktopApi>& api, std::function<bool()> tray_refresh, SchedulerClock clock) {
  double start = clock.now();
  run_scheduler(api, scheduler_jobs(std::move(tray_refresh), start, api->wall_clock()), std::move(clock));
}

void run_scheduler(const std::shared_ptr<DesktopApi>& api, std::vector<ScheduledJob> table, SchedulerClock clock) {
  auto waker = std::make_shared<sync::Waker>();
  auto completion = std::make_shared<Completion>();
  completion->waker = waker;
  api->change_events().watch(waker);
  auto change = api->change_events().change_wake();
  const std::function<bool()> sources[] = {
      [&] { return api->quitting(); },
      [&] { return completion->ready(); },
      [&] { return change->try_receive(); },
  };
  for (;;) {
    if (api->quitting()) break;
    double now = clock.now();
    std::vector<ScheduledJob> waiting;
    std::vector<ScheduledJob> due;
    for (auto& job : table) (job.next_due <= now ? due : waiting).push_back(std::move(job));
    table = std::move(waiting);
    for (auto& job : due) {
      std::string_view name = job.name;
      auto holder = std::make_shared<ScheduledJob>(std::move(job));
      bool started = sync::spawn_detached_named("tarvel-job", [api, holder, completion, clock] {
        if (api->quitting()) return;  // the row is dropped and does not run
        run_job_guarded(*api, *holder, clock);
        completion->send(std::move(*holder));
      });
      if (!started) {
        // The row stays scheduled and is tried again shortly.
        log::error(kDesktopLog, fmt::format("后台调度任务 {} 失败：无法启动工作线程", name));
        holder->next_due = now + kSpawnRetrySeconds;
        table.push_back(std::move(*holder));
      }
    }
    std::optional<double> deadline;
    for (const auto& job : table) deadline = deadline ? std::min(*deadline, job.next_due) : job.next_due;
    auto ready = sync::wait_first(*waker, sources, deadline, clock.now, clock.wait);
    if (ready == 0u) break;
    if (ready == 1u) {
      if (auto returned = completion->take()) table.push_back(std::move(*returned));
    } else if (ready == 2u) {
      for (auto& job : table) {
        if (job.name == "tray") job.next_due = clock.now();
      }
    }
  }
  {
    std::lock_guard lock(completion->mutex);
    completion->closed = true;
    completion->rows.clear();
  }
  api->change_events().watch(nullptr);
}

void shutdown_scheduler(DesktopApi& api) {
  api.take_scheduler_stop();
  checks::stop_exit_stability_for_quit(*api.exit_stability);
  const DesktopApiEnvironment& environment = api.environment();
  if (environment.stop_background_checks) environment.stop_background_checks(api);
  bool took_slot = take_slot_within(api.operation_slot, 2, 0);
  if (!took_slot) log::warning(kDesktopLog, "退出时等待操作结束超时，继续停止内核。");
  if (environment.stop_chrome_icon_endpoint) environment.stop_chrome_icon_endpoint(api);
  if (auto stopped = api.backend().stop(); !stopped) {
    log::warning(kDesktopLog, "退出时停止内核失败：" + stopped.error().message);
  }
  if (environment.save_pending_exceptions) environment.save_pending_exceptions();
  if (took_slot) release_operation_slot(api.operation_slot);
}

void Scheduler::start(std::shared_ptr<DesktopApi> api, std::function<bool()> tray_refresh) {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  api_ = api;
  thread_ = sync::spawn_named("tarvel-scheduler", [api = std::move(api), refresh = std::move(tray_refresh)] {
    start_scheduler(api, refresh);
  });
  if (!thread_) log::error(kDesktopLog, "无法启动定时任务线程");
}

void Scheduler::wake_tray() {
  std::shared_ptr<DesktopApi> api;
  {
    std::lock_guard lock(mutex_);
    api = api_;
  }
  if (api) api->change_events().wake_scheduler();
}

void Scheduler::stop() {
  std::optional<std::jthread> thread;
  {
    std::lock_guard lock(mutex_);
    started_ = true;  // nothing starts after the stop
    thread.swap(thread_);
  }
  // The loop ends once the quit sequence has taken the scheduler's wake sender.
  if (thread && thread->joinable()) thread->join();
}

}  // namespace tarvel::api
