#include "desktop/api/jobs/scheduler.h"

#include <map>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::parse;

// A clock that jumps to the deadline once the workers have been quiet for a moment, so
// every job has handed its row back before time moves on.
struct JumpingClock {
  std::mutex mutex;
  double now = 0;
  double read() {
    std::lock_guard lock(mutex);
    return now;
  }
};

// Workers may still read the clock after the scheduler has returned, so they share it.
SchedulerClock clock_of(const std::shared_ptr<JumpingClock>& time) {
  return SchedulerClock{[time] { return time->read(); },
                        [time](sync::Waker& waker, std::uint64_t seen, std::optional<double> deadline) {
                          waker.wait_after(seen, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
                          if (waker.seen() != seen || !deadline) return;
                          std::lock_guard lock(time->mutex);
                          time->now = std::max(time->now, *deadline);
                        }};
}

struct Scheduler : ::testing::Test {
  std::shared_ptr<StandIns> stand_ins = std::make_shared<StandIns>(parse("{}"));
  std::shared_ptr<DesktopApi> api = desktop_api_on_stand_ins(parse(R"({"nodes": {}, "routes": []})"), stand_ins);
  std::shared_ptr<JumpingClock> shared_time = std::make_shared<JumpingClock>();
  JumpingClock& time = *shared_time;
  std::mutex runs_mutex;
  std::map<std::string, std::vector<double>> runs;
  std::vector<std::string> errors;
  log::Sink previous = log::set_sink([this](const log::Record& record) {
    std::lock_guard lock(runs_mutex);
    if (record.level == log::Level::Error) errors.push_back(record.target + ": " + record.message);
  });
  ~Scheduler() override { log::set_sink(previous); }

  void ran(std::string_view name) {
    std::lock_guard lock(runs_mutex);
    runs[std::string(name)].push_back(time.read());
  }
  ScheduledJob job(std::string_view name, double period, double first, std::function<JobResult(DesktopApi&)> body = {}) {
    return ScheduledJob{name,
                        [this, name, body](DesktopApi& state) -> JobResult {
                          ran(name);
                          return body ? body(state) : JobResult{};
                        },
                        first, period};
  }
};

TEST_F(Scheduler, PeriodsRunFromTheEndOfARunAndAChangeMakesTheTrayDue) {
  std::vector<ScheduledJob> table;
  table.push_back(job("tray", 1, 0));
  std::atomic<int> slow_runs{0};
  std::atomic<int> bad_runs{0};
  table.push_back(job("slow", 1, 0, [&](DesktopApi&) -> JobResult {
    // The first run lasts until 4.5 s; no second run starts meanwhile.
    bool first = ++slow_runs == 1;
    while (first && time.read() < 4.5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
  }));
  table.push_back(job("bad", 3, 0, [&](DesktopApi&) -> JobResult {
    if (++bad_runs == 1) return std::unexpected(AppError::refused("x"));
    throw std::runtime_error("boom");
  }));
  table.push_back(job("poke", 100, 2.5, [](DesktopApi& state) -> JobResult {
    state.notify_changed();
    return {};
  }));
  table.push_back(job("end", 100, 7.25, [](DesktopApi& state) -> JobResult {
    state.take_scheduler_stop();
    return {};
  }));
  run_scheduler(api, std::move(table), clock_of(shared_time));

  std::lock_guard lock(runs_mutex);
  EXPECT_EQ(runs["tray"], (std::vector<double>{0, 1, 2, 2.5, 3.5, 4.5, 5.5, 6.5}));
  EXPECT_EQ(runs["slow"], (std::vector<double>{0, 5.5, 6.5}));
  EXPECT_EQ(runs["bad"], (std::vector<double>{0, 3, 6}));
  EXPECT_EQ(errors, (std::vector<std::string>{"tarvel.desktop: 后台调度任务 bad 失败：x",
                                               "tarvel.desktop: 后台调度任务 bad 失败：boom",
                                               "tarvel.desktop: 后台调度任务 bad 失败：boom"}));
}

TEST_F(Scheduler, TheTableRunsEveryJobAtOnceButTheWatchdogASecondLater) {
  auto table = scheduler_jobs([this] {
    ran("tray");
    return false;
  }, 10, 1'700'000'000);
  std::vector<std::pair<std::string, double>> rows;
  for (const auto& row : table) rows.emplace_back(std::string(row.name), row.next_due);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, double>>{{"tray", 10},
                                                               {"mail-rule-notice", 10},
                                                               {"claude-guard-usage", 10},
                                                               {"subscription-usage", 10},
                                                               {"subscription-refresh", 10},
                                                               {"watchdog", 11}}));
  std::vector<double> periods;
  for (const auto& row : table) periods.push_back(row.period);
  EXPECT_EQ(periods, (std::vector<double>{1, 3, 3, 60, 60, 1}));
}

TEST_F(Scheduler, AJobHandedOutAfterQuittingBeganDoesNotRun) {
  api->take_scheduler_stop();
  std::vector<ScheduledJob> table;
  table.push_back(job("tray", 1, 0));
  run_scheduler(api, std::move(table), clock_of(shared_time));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lock(runs_mutex);
  EXPECT_TRUE(runs["tray"].empty());
}

}  // namespace
}  // namespace tarvel::api
