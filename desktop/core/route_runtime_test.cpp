#include "desktop/core/route_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/json/reader.h"
#include "common/log/log.h"
#include "desktop/core/controller_client.h"
#include "desktop/core/engine.h"

namespace tarvel::core {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so it is meant for valid JSON text.
json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

// A controller reached through a session: records every selection, refuses one group.
class RecordingController : public settings::ServiceSessionCalls {
 public:
  // The group is whatever follows the last slash of the path. A path ending in
  // "/tarvel-claude-guard" with the body {"name": "REJECT"} is stored as
  // "tarvel-claude-guard=REJECT". A refused selection is stored too, since the call is recorded
  // before the status is chosen.
  std::expected<json::Value, AppError> session_request(std::string_view, const json::Object& payload) override {
    std::string path = payload.find("path")->as_string();
    std::string group = path.substr(path.rfind('/') + 1);
    auto body = json::parse_json_text(payload.find("body")->as_string());
    // Watcher threads may select while the test thread calls take(), so the list is touched under
    // the lock.
    std::lock_guard lock(mutex_);
    calls_.push_back(group + "=" + body->get("name")->as_string());
    return json::Value(json::Array{json::Value(group == refused ? 500 : 204), json::Value("")});
  }
  // Empties the list as it reads it, so an expectation sees just the selections made since the
  // previous take().
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  // Read without the mutex, so a test sets it before anything can send a request.
  std::string refused;

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Counts this process's threads through Linux's /proc. The kernel keeps at most 15 characters of a
// thread name, so a longer prefix would match nothing.
int threads_named(std::string_view prefix) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this open. The name then stays empty and matches no
    // non-empty prefix.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with(prefix)) ++n;
  }
  return n;
}

// Tests the condition before the deadline, so one that already holds returns at once, even with a
// limit of zero.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 2000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The number in a name is the route's position counted from 1, so "tarvel-1" belongs to R1. R1
// alone has a "-pick" group, which gives one picker, while both routes have a listener and a
// "-guard" group.
const char* kConfig = R"({
  "listeners": [{"name": "tarvel-1", "port": 7001}, {"name": "tarvel-2", "port": 7002}],
  "proxy-groups": [
    {"name": "tarvel-1-pick", "proxies": ["a", "b"]},
    {"name": "tarvel-claude-domain-fence", "proxies": ["PASS", "REJECT"]},
    {"name": "tarvel-claude-guard", "proxies": ["PASS", "REJECT"]},
    {"name": "tarvel-1-guard", "proxies": ["tarvel-1-exit", "REJECT"]},
    {"name": "tarvel-2-guard", "proxies": ["tarvel-2-exit", "REJECT"]}]})";

// The guard text is pasted in as bare JSON, so it must be a literal such as true or false. The
// expected exit lands between quotes.
json::Value settings_doc(std::string_view exit_guard = "true", std::string_view r2_expected = "9.9.9.9") {
  return parse(std::string(R"({"routes": [{"name": "R1", "expected": "9.9.9.9"}, {"name": "R2", "expected": ")") +
               std::string(r2_expected) + R"("}], "system_proxy_route": "R1", "exit_guard_enabled": )" +
               std::string(exit_guard) + "}");
}

// Counts the starts and ends of every loop body; bodies wait for their stop.
struct CountingLoops {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};

  RouteRuntimeLoops loops() {
    // Captures `this`, so the CountingLoops object must outlive the threads that run these bodies.
    auto around = [this](sync::StopSignal& stop) {
      ++started;
      // The wait is repeated while it reports no stop, so running out of the 3600 seconds does not
      // end a body.
      while (!sync::wait_stop_signal(stop, 3600)) {
      }
      ++ended;
    };
    RouteRuntimeLoops l;
    // Each body takes its state by shared pointer, which keeps the stop signal passed by reference
    // alive until `around` returns.
    l.route_picker = [around](const PickEntry&, std::shared_ptr<RoutePickerState> s) { around(s->stop); };
    l.exit_guard = [around](const ExitTarget&, std::shared_ptr<ExitMonitorState> s, ExitProbe) { around(s->stop); };
    l.claude_reject = [around](std::shared_ptr<ClaudeMonitorState> s, MonotonicTime) { around(s->stop); };
    l.claude_monitor = [around](std::shared_ptr<ClaudeMonitorState> s) { around(s->stop); };
    l.route_fuse = [around](std::shared_ptr<RouteFuseState> s) { around(s->stop); };
    return l;
  }
};

class RouteRuntimeTest : public ::testing::Test {
 protected:
  RouteRuntimeTest() {
    engine.set_endpoint(ControllerEndpoint{"s", ControllerEndpoint::Session(controller)});
    // Must come before the first apply, or the watchers would start with the default bodies and
    // count nothing.
    engine.route_runtime().install_loops(counting.loops());
  }
  ~RouteRuntimeTest() override {
    stop_route_runtime(engine);
    // Detached threads cannot be joined. Waiting for the counters to meet keeps `counting` in
    // place until the started bodies have made their last use of it.
    EXPECT_TRUE(eventually([&] { return counting.ended == counting.started; }));
  }

  std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
  CountingLoops counting;
  CoreEngine engine;
  json::Value config = parse(kConfig);
};

TEST_F(RouteRuntimeTest, StartsEachWatcherOnceAndKeepsEqualOnes) {
  ASSERT_TRUE(apply_route_runtime(engine, settings_doc(), config));
  // Picker 1, exit monitors 2, Claude 2, fuse 1.
  EXPECT_TRUE(eventually([&] { return counting.started == 6; }));
  // Both Claude groups are closed on a first start, the domain fence before the guard.
  EXPECT_EQ(controller->take(),
            (std::vector<std::string>{"tarvel-claude-domain-fence=REJECT", "tarvel-claude-guard=REJECT"}));
  auto exit_state = engine.exit_monitor_state();
  ASSERT_NE(exit_state, nullptr);
  // The counting bodies write no status, so this is the text the state is created with.
  EXPECT_EQ(exit_state->statuses, (std::map<std::string, std::string>{{"R1", "等待核验"}, {"R2", "等待核验"}}));
  auto claude = engine.claude_monitor_state();
  ASSERT_NE(claude, nullptr);
  EXPECT_EQ(claude->config.route, "R1");
  EXPECT_EQ(exit_state->subscribers["R1"].size(), 3u) << "two Claude alarms and the fuse's";
  EXPECT_EQ(exit_state->subscribers["R2"].size(), 1u);

  // The same inputs again: the running states must be kept, not rebuilt.
  ASSERT_TRUE(engine.apply_route_runtime(settings_doc(), config));
  // A thread started by mistake needs a moment to count itself, and there is no event to poll for.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counting.started, 6);
  // The domain fence is selected again on each of these applies, but the guard group is left alone
  // while its monitor keeps running.
  EXPECT_EQ(controller->take(), std::vector<std::string>{"tarvel-claude-domain-fence=REJECT"});
  EXPECT_EQ(engine.exit_monitor_state(), exit_state);
  EXPECT_EQ(engine.claude_monitor_state(), claude);
}

TEST_F(RouteRuntimeTest, ChangedExpectedExitRestartsTheExitMonitorAndItsFollowers) {
  ASSERT_TRUE(apply_route_runtime(engine, settings_doc(), config));
  ASSERT_TRUE(eventually([&] { return counting.started == 6; }));
  // Holding the old states also keeps their addresses from being reused, so the pointer
  // comparisons below cannot be fooled by a new state at an old address.
  auto old_exit = engine.exit_monitor_state();
  auto old_claude = engine.claude_monitor_state();
  controller->take();

  // Just R2's expected exit changes, yet the Claude monitor on R1 restarts too. Its configuration
  // holds the exit monitor's pointer, and a new exit monitor makes the configurations unequal.
  ASSERT_TRUE(apply_route_runtime(engine, settings_doc("true", "8.8.8.8"), config));
  // Two exit monitors, the Claude pair and the fuse end and start again; the picker stays.
  EXPECT_TRUE(eventually([&] { return counting.started == 11 && counting.ended == 5; }));
  EXPECT_NE(engine.exit_monitor_state(), old_exit);
  EXPECT_NE(engine.claude_monitor_state(), old_claude);
  EXPECT_TRUE(old_exit->stop.is_stopped());
  EXPECT_TRUE(old_claude->stop.is_stopped());
  EXPECT_EQ(controller->take(),
            (std::vector<std::string>{"tarvel-claude-domain-fence=REJECT", "tarvel-claude-guard=REJECT"}));
}

TEST_F(RouteRuntimeTest, GuardOffStopsTheWatchersAndOpensTheGroups) {
  ASSERT_TRUE(apply_route_runtime(engine, settings_doc(), config));
  ASSERT_TRUE(eventually([&] { return counting.started == 6; }));
  controller->take();
  ASSERT_TRUE(apply_route_runtime(engine, settings_doc("false"), config));
  EXPECT_TRUE(eventually([&] { return counting.ended == 5; })) << "all but the picker";
  EXPECT_EQ(engine.exit_monitor_state(), nullptr);
  EXPECT_EQ(engine.claude_monitor_state(), nullptr);
  // Turning the guard off must not leave traffic rejected: the Claude groups go to PASS and each
  // route's guard group goes back to its member other than REJECT.
  EXPECT_EQ(controller->take(), (std::vector<std::string>{"tarvel-claude-domain-fence=PASS", "tarvel-claude-guard=PASS",
                                                          "tarvel-1-guard=tarvel-1-exit", "tarvel-2-guard=tarvel-2-exit"}));
}

TEST_F(RouteRuntimeTest, NoEndpointRunsOnlyTheExitMonitor) {
  // The Claude configuration cannot be derived without an endpoint, while the exit targets need
  // just the listeners' local ports.
  engine.set_endpoint(std::nullopt);
  ASSERT_TRUE(apply_route_runtime(engine, settings_doc(), config));
  EXPECT_TRUE(eventually([&] { return counting.started == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counting.started, 2);
  EXPECT_NE(engine.exit_monitor_state(), nullptr);
  EXPECT_EQ(engine.claude_monitor_state(), nullptr);
  EXPECT_TRUE(engine.route_picks().is_null());
  EXPECT_TRUE(controller->take().empty());
}

TEST_F(RouteRuntimeTest, ClaudeMonitorIsNotStartedWhenItsGroupCannotBeClosed) {
  // The controller answers 500 for this group, which must surface as action_refused.
  controller->refused = "tarvel-claude-guard";
  auto applied = apply_route_runtime(engine, settings_doc(), config);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code, settings::ErrorCode::action_refused);
  EXPECT_EQ(engine.claude_monitor_state(), nullptr);
  // 1 picker and 2 exit monitors make 3. The Claude pair and the fuse are absent, so the failure
  // also keeps the fuse from starting.
  EXPECT_TRUE(eventually([&] { return counting.started == 3; })) << "picker and exit monitors stay";
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(counting.started, 3) << "nothing after the failure";
}

TEST_F(RouteRuntimeTest, NoSelectionFollowsTheFuseStop) {
  std::atomic<int> selections{0};
  RouteRuntimeLoops fuse;
  fuse.route_fuse = [&selections](std::shared_ptr<RouteFuseState> state) {
    for (;;) {
      {
        // The stop flag is tested and the selection sent under one hold of `control`. Testing it
        // before taking the lock would let a stop finish in between and a selection follow it.
        std::lock_guard control(state->control);
        if (state->stop.is_stopped()) return;
        (void)select_proxy(state->endpoint, state->targets[0].group, "REJECT");
        ++selections;
      }
      // A wait of a millisecond keeps selections coming, so the stop arrives in the middle of
      // them.
      sync::wait_alarm_signal(*state->alarm, 0.001);
    }
  };
  engine.route_runtime().install_loops(std::move(fuse));
  ASSERT_TRUE(apply_route_runtime(engine, settings_doc(), config));
  // Proves the loop is really selecting before the stop. Otherwise the final comparison could pass
  // with nothing running.
  ASSERT_TRUE(eventually([&] { return selections > 20; }));
  stop_route_runtime(engine);
  int after_stop = selections;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(selections, after_stop);
}

// Installs no loops, so the defaults run: they wait for the stop and end, which leaves the thread
// names and lifetimes to check.
TEST(RouteRuntimeThreads, NamedDetachedThreadsEndSoonAfterTheStop) {
  auto controller = std::make_shared<RecordingController>();
  CoreEngine engine;
  engine.set_endpoint(ControllerEndpoint{"s", ControllerEndpoint::Session(controller)});
  ASSERT_TRUE(apply_route_runtime(engine, settings_doc(), parse(kConfig)));
  auto counts = [] {
    std::vector<int> out;
    // These names are cut to the 15 characters the kernel keeps.
    for (const char* name : {"tarvel-exit-mon", "tarvel-route-pi", "tarvel-claude-r", "tarvel-claude-m", "tarvel-route-fu"}) {
      out.push_back(threads_named(name));
    }
    return out;
  };
  EXPECT_TRUE(eventually([&] { return counts() == std::vector<int>{2, 1, 1, 1, 1}; }));
  stop_route_runtime(engine);
  EXPECT_TRUE(eventually([&] { return counts() == std::vector<int>{0, 0, 0, 0, 0}; }));
}

// A loop that faults is logged under its target and goes on with its next round.
TEST_F(RouteRuntimeTest, AFaultingLoopIsLoggedAndGoesOn) {
  std::mutex lock;
  std::vector<std::string> errors;
  log::Sink previous = log::set_sink([&](const log::Record& record) {
    if (record.level != log::Level::Error) return;
    std::lock_guard guard(lock);
    errors.push_back(record.target + " " + record.message);
  });
  // Shared because the body is copied and all copies must use one counter. fetch_sub returns the
  // value before the subtraction: the first call sees 1 and throws, the second sees 0 and runs the
  // counting body.
  auto faults = std::make_shared<std::atomic<int>>(1);
  RouteRuntimeLoops loops = counting.loops();
  loops.claude_monitor = [faults, inner = loops.claude_monitor](std::shared_ptr<ClaudeMonitorState> s) {
    if (faults->fetch_sub(1) > 0) throw std::runtime_error("round fault");
    inner(std::move(s));
  };
  engine.route_runtime().install_loops(std::move(loops));
  ASSERT_TRUE(apply_route_runtime(engine, settings_doc(), config));
  // The faulting call does not reach the counter, so 6 is reached only if the loop is called
  // again. The longer limit leaves room for a pause before that.
  EXPECT_TRUE(eventually([&] { return counting.started == 6; }, 5000ms));
  // Restored before `errors` and `lock` go out of scope, since the sink refers to both.
  log::set_sink(previous);
  std::lock_guard guard(lock);
  EXPECT_EQ(errors, std::vector<std::string>{"tarvel.claude_monitor tarvel-claude-monitor 本轮失败：round fault"});
}

TEST(RouteRuntimeAlarms, RegistrationPrunesVanishedSignalsAndSignalWakesLiveOnes) {
  ExitMonitorState state;
  auto gone = std::make_shared<sync::AlarmSignal>();
  register_route_alarm(state, "R1", gone);
  // Subscribers are weak pointers, so this destroys the signal and leaves an expired entry behind.
  gone.reset();
  auto live = std::make_shared<sync::AlarmSignal>();
  register_route_alarm(state, "R1", live);
  // One entry, not two: registering `live` removed the expired one.
  EXPECT_EQ(state.subscribers["R1"].size(), 1u);
  signal_route_alarms(state, "R1");
  // A route without subscribers is accepted and does nothing.
  signal_route_alarms(state, "R2");
  std::lock_guard lock(live->mutex);
  EXPECT_TRUE(live->raised);
}

TEST(RouteFuseText, TheMonitorsTextComesFirst) {
  RouteRuntime runtime;
  EXPECT_EQ(route_fuse_text(runtime, "R"), std::nullopt) << "nothing runs";
  auto fuse = std::make_shared<RouteFuseState>();
  fuse->last_messages = {{"R", "已放行"}, {"W", "已熔断 · 等待核验"}};
  runtime.route_fuse = fuse;
  EXPECT_EQ(route_fuse_text(runtime, "R"), "已放行");
  auto monitor = std::make_shared<ClaudeMonitorState>();
  monitor->config.route = "R";
  runtime.claude_monitor = monitor;
  // The fuse still holds a message for R, but the monitor watches R, so its silence is the answer.
  EXPECT_EQ(route_fuse_text(runtime, "R"), std::nullopt) << "the monitor has published nothing yet";
  monitor->report = json::Value(json::Object{{"route", "R"}, {"fuse", "已熔断 · 连接走错链路"}});
  EXPECT_EQ(route_fuse_text(runtime, "R"), "已熔断 · 连接走错链路");
  // W is not the monitor's route, so the fuse's message is used even though a report exists.
  EXPECT_EQ(route_fuse_text(runtime, "W"), "已熔断 · 等待核验");
  EXPECT_EQ(route_fuse_text(runtime, "X"), std::nullopt);
  monitor->report = json::Value(json::Object{{"fuse", 3}});
  EXPECT_EQ(route_fuse_text(runtime, "R"), std::nullopt) << "a fuse that is not a text";
}

}  // namespace
}  // namespace tarvel::core
