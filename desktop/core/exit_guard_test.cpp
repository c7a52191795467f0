/*
 * Feeds the exit guard scripted probe answers and checks the probe times, the stored status, the
 * log lines and the recorded events. Most tests run the loop in their own thread on a clock that
 * jumps to each deadline, so a 45 s wait costs nothing and probe times come out exact; the loop
 * ends because the probe raises the stop flag when its answers run out. One test runs the loop in
 * a second thread to show that a request wakes it, and the last calls request_exit_recheck with no
 * loop at all.
 */
#include "desktop/core/exit_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <utility>

#include "common/log/log.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::core {
namespace {

using namespace std::chrono_literals;

// Waits pass at once: the clock jumps to the deadline.
class JumpingClock : public GuardClock {
 public:
  MonotonicTime now() override { return start + offset; }
  // Neither releases the lock nor touches the condition variable, which suffices while the loop is
  // the only thread. A deadline already past leaves the time alone, so this clock never runs
  // backwards.
  void wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, MonotonicTime deadline) override {
    if (deadline > now()) offset = deadline - start;
  }
  double seconds() const { return std::chrono::duration<double>(offset).count(); }

  MonotonicTime start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration offset{};
};

// Takes only text that parses, since the result is dereferenced without a check.
text::IpAddress address(std::string_view text) { return *read_exit_address(text); }

// Empties the recorded events and takes over the log sink for its lifetime, then puts the old sink
// back. The sink holds this object's address, so the object must stay where it was built.
struct Capture {
  Capture() {
    settings::replace_exception_events({});
    old = log::set_sink([this](const log::Record& r) {
      lines.push_back(std::string(log::level_name(r.level)) + " " + r.target + " " + r.message);
    });
  }
  ~Capture() { log::set_sink(std::move(old)); }
  std::map<std::string, std::uint32_t> events() {
    std::map<std::string, std::uint32_t> out;
    // Entries with the same source and reason are added up, so a test sees one total for each kind
    // of event.
    for (const auto& e : settings::exception_events()) out[e.source + "/" + e.reason] += e.count;
    return out;
  }
  log::Sink old;
  std::vector<std::string> lines;
};

// Runs one guard thread's loop in this thread over scripted probe answers ("" fails), then
// stops at the next probe. Returns the clock's seconds at each probe.
struct ScriptedGuard {
  ExitTarget target{"R1", "9.9.9.9", 7001};
  std::shared_ptr<ExitMonitorState> state = std::make_shared<ExitMonitorState>();
  // The state uses this same object as its clock; the typed pointer lets the probe read the
  // seconds passed.
  std::shared_ptr<JumpingClock> clock = std::make_shared<JumpingClock>();
  std::vector<double> probe_times;
  // Runs inside probe n, counted from 0, to do what another thread might do while a round is in
  // flight.
  std::function<void(std::size_t)> during_probe;

  ScriptedGuard() {
    state->clock = clock;
    state->created = clock->now();
    // The route needs a status from the start, because a re-check of a route without one is
    // ignored.
    state->statuses["R1"] = std::string(kExitPending);
  }
  void run(std::vector<std::string> answers) {
    ExitProbe probe = [&](std::uint16_t port, std::string_view expected) -> std::expected<text::IpAddress, AppError> {
      EXPECT_EQ(port, target.port);
      EXPECT_EQ(expected, target.expected);
      std::size_t n = probe_times.size();
      probe_times.push_back(clock->seconds());
      if (during_probe) during_probe(n);
      // The stop is raised inside this extra probe, and the loop then returns without recording
      // it. So N answers give N + 1 probe times, and the status left behind is that of the last
      // answer.
      if (n >= answers.size()) {
        sync::stop_signal(state->stop);
        return std::unexpected(AppError::internal("done"));
      }
      if (answers[n].empty()) return std::unexpected(AppError::refused("出口检测站点均未返回有效 IP。"));
      return address(answers[n]);
    };
    run_exit_guard(target, state, probe);
  }
  std::string status() {
    std::lock_guard lock(state->statuses_mutex);
    return state->statuses.at("R1");
  }
};

TEST(ExitGuard, BackoffWhileUnverifiableThenRecovery) {
  Capture capture;
  ScriptedGuard guard;
  auto alarm = std::make_shared<sync::AlarmSignal>();
  register_route_alarm(*guard.state, "R1", alarm);
  guard.run({"", "", "", "", "", "9.9.9.9", "", ""});
  // Five failures wait 2, 4, 8, 16 and 32 s, which leads to 62. The success there waits 45 s until
  // 107 and resets the backoff, so the next two failures wait 2 and 4 s, and the script ends at
  // 113.
  EXPECT_EQ(guard.probe_times, (std::vector<double>{0, 2, 6, 14, 30, 62, 107, 109, 113}));
  EXPECT_EQ(guard.status(), kExitUnavailable);
  // Seven failures give two warnings, because only the first of each run changes the status.
  EXPECT_EQ(capture.lines, (std::vector<std::string>{
                               "WARNING tarvel.exit_guard 链路 R1 · 端口 7001：报警：出口无法核验",
                               "INFO tarvel.exit_guard 链路 R1 · 端口 7001：恢复 · 出口正常",
                               "INFO tarvel.startup 链路 R1 首次核验通过：监控开始后 62.0 s，第 6 次探测",
                               "WARNING tarvel.exit_guard 链路 R1 · 端口 7001：报警：出口无法核验"}));
  EXPECT_EQ(capture.events(), (std::map<std::string, std::uint32_t>{{"check.exit_guard/exit_unavailable", 2}}));
  std::lock_guard lock(alarm->mutex);
  EXPECT_TRUE(alarm->raised);
}

TEST(ExitGuard, FirstSuccessMismatchesAndOneEventPerChange) {
  Capture capture;
  ScriptedGuard guard;
  guard.run({"9.9.9.9", "9.9.9.9", "8.8.4.4", "8.8.4.4", "1.2.3.4", "9.9.9.9"});
  // A mismatch waits the same 45 s as a success, since the probe did return an address, so all
  // seven probes are evenly spaced.
  EXPECT_EQ(guard.probe_times, (std::vector<double>{0, 45, 90, 135, 180, 225, 270}));
  EXPECT_EQ(capture.lines, (std::vector<std::string>{
                               "INFO tarvel.exit_guard 链路 R1 · 端口 7001：出口正常",
                               "INFO tarvel.startup 链路 R1 首次核验通过：监控开始后 0.0 s，第 1 次探测",
                               "WARNING tarvel.exit_guard 链路 R1 · 端口 7001：报警：出口 IP 不符 · 8.8.4.4",
                               "WARNING tarvel.exit_guard 链路 R1 · 端口 7001：报警：出口 IP 不符 · 1.2.3.4",
                               "INFO tarvel.exit_guard 链路 R1 · 端口 7001：恢复 · 出口正常"}));
  EXPECT_EQ(capture.events(), (std::map<std::string, std::uint32_t>{{"check.exit_guard/exit_mismatch", 2}}));
  std::lock_guard lock(guard.state->observations_mutex);
  EXPECT_EQ(guard.state->observations.at("R1").exit, std::optional<std::string>("9.9.9.9"));
}

TEST(ExitGuard, ExpectedExitsThatAreNoAddressOrOfAnotherFamily) {
  // The trailing space makes the first expected text no address, so the exit cannot be verified
  // although the probe answered. The last case passes because bytes are compared, not spellings.
  struct Case {
    const char* expected;
    const char* seen;
    std::string status;
  } cases[] = {
      {"9.9.9.9 ", "9.9.9.9", std::string(kExitUnavailable)},
      {"exit.example", "9.9.9.9", std::string(kExitUnavailable)},
      {"2001:db8::1", "9.9.9.9", std::string(kExitMismatchPrefix) + "9.9.9.9"},
      {"2001:DB8:0::1", "2001:db8::1", std::string(kExitOk)},
  };
  for (const Case& c : cases) {
    Capture capture;
    ScriptedGuard guard;
    guard.target.expected = c.expected;
    guard.run({c.seen});
    EXPECT_EQ(guard.status(), c.status) << c.expected;
  }
}

TEST(ExitGuard, ForcedChecksDropARunningRoundAndComeTwoSecondsApart) {
  ScriptedGuard guard;
  guard.during_probe = [&](std::size_t n) {
    if (n == 0 || n == 1) request_exit_recheck(*guard.state, "R1");
    if (n <= 1) {
      EXPECT_EQ(guard.status(), kExitPending);
    }
  };
  guard.run({"8.8.4.4", "8.8.4.4", "9.9.9.9"});
  // Probes 1 and 2 are dropped; the first forced one runs at once, the second 2 s later.
  EXPECT_EQ(guard.probe_times, (std::vector<double>{0, 0, 2, 47}));
  EXPECT_EQ(guard.status(), kExitOk);

  // A stopped state takes no more requests.
  request_exit_recheck(*guard.state, "R1");
  EXPECT_EQ(guard.status(), kExitOk);
}

TEST(ExitGuard, ARecheckClearsTheCheckTimeAndWakesAWaitingThreadEarly) {
  auto state = std::make_shared<ExitMonitorState>();
  // No jumping clock is put in here: the thread sleeps on the state's own clock, so the counters
  // and flags shared with it are atomic.
  state->created = state->clock->now();
  std::atomic<int> probes{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> cleared_seen{false};
  ExitProbe probe = [&](std::uint16_t, std::string_view) -> std::expected<text::IpAddress, AppError> {
    // The forced round waits until the test has seen the time cleared, which the round
    // would write again.
    if (++probes == 2) {
      for (int i = 0; i < 400 && !cleared_seen; ++i) std::this_thread::sleep_for(5ms);
    }
    return address("9.9.9.9");
  };
  std::thread thread([&] {
    run_exit_guard({"R1", "9.9.9.9", 7001}, state, probe);
    ended = true;
  });
  // Polls up to 400 times at 5 ms, about 2 s, then asks once more. That is far below 45 s, so a
  // second probe within it cannot come from the normal schedule.
  auto eventually = [](const std::function<bool()>& done) {
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
  };
  EXPECT_TRUE(eventually([&] { return probes == 1; }));
  // Waiting for the probe alone would be too early: it is this first round's record that gives the
  // route the status a request needs.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(state->checked_at_mutex);
    return state->checked_at.contains("R1");
  }));
  // The round writes the check time before the status but holds recheck_mutex over both, so this
  // call blocks until the status is there.
  request_exit_recheck(*state, "R1");
  {
    std::lock_guard lock(state->checked_at_mutex);
    EXPECT_FALSE(state->checked_at.contains("R1"));
  }
  cleared_seen = true;
  EXPECT_TRUE(eventually([&] { return probes == 2; })) << "the 45 s wait was cut short";
  sync::stop_signal(state->stop);
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
  thread.join();
  EXPECT_EQ(probes, 2);
}

TEST(ExitGuard, ARecheckRaisesTheRoutesSignalsOnlyForAGuardedRouteNotYetDue) {
  ExitMonitorState state;
  auto fuse = std::make_shared<sync::AlarmSignal>();
  auto other = std::make_shared<sync::AlarmSignal>();
  register_route_alarm(state, "R1", fuse);
  register_route_alarm(state, "R2", other);
  // Reads and lowers the flag under one lock, so each check sees only what was raised since the
  // one before.
  auto raised = [](sync::AlarmSignal& signal) {
    std::lock_guard lock(signal.mutex);
    return std::exchange(signal.raised, false);
  };

  // R2 has no status: the guard does not watch it, so nothing is written or raised.
  request_exit_recheck(state, "R2");
  EXPECT_FALSE(state.statuses.contains("R2"));
  EXPECT_FALSE(state.recheck_requests.contains("R2"));
  EXPECT_FALSE(raised(*other));

  state.statuses["R1"] = std::string(kExitOk);
  request_exit_recheck(state, "R1");
  EXPECT_EQ(state.statuses["R1"], kExitPending);
  EXPECT_TRUE(raised(*fuse)) << "the fuse must see the pending status at once";
  EXPECT_FALSE(raised(*other));

  // While the re-check is due a second request changes nothing.
  state.statuses["R1"] = std::string(kExitOk);
  // With no loop running nothing consumes the first request, so it is still pending; the status
  // set by hand survives as proof that this call returned early.
  request_exit_recheck(state, "R1");
  EXPECT_EQ(state.statuses["R1"], kExitOk);
  EXPECT_FALSE(raised(*fuse));
}

}  // namespace
}  // namespace tarvel::core
