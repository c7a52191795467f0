/*
 * Runs both guard loops on real threads against a fake controller and judges them by the requests
 * it received, the shared state and the log. The RejectGuard fixture builds the state, starts the
 * loop and stops it again after each test. Connection lists reach the reject guard only through
 * the process-wide cache, so a test fetches one itself when the guard is to see it. The sleeps
 * leave room for several rounds of 0.2 s, or for a wake-up of the route fuse.
 */
#include "desktop/checks/route_fuse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "common/sys/socket.h"
#include "desktop/checks/claude_monitor.h"
#include "desktop/core/connections.h"
#include "desktop/checks/fake_controller_for_tests.h"

namespace tarvel::checks {
namespace {

using namespace std::chrono_literals;

json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

// Each entry meets both conditions of the guard: a chain without the configured outlet and a
// Claude host. The ids carry the index in hexadecimal, so the order of the closes can be checked.
std::string wrong_claude_connections(int count) {
  json::Array list;
  for (int i = 0; i < count; ++i) {
    list.push_back(json::Object{{"id", fmt::format("{:08x}-0000-4000-8000-000000000000", i)},
                                {"chains", json::Array{"DIRECT"}},
                                {"metadata", json::Object{{"host", "claude.ai"}}}});
  }
  return json::compact_json(json::Object{{"connections", std::move(list)}}, {});
}

// Holds the state shared with the guard thread; a test must call start() before it uses the
// helpers, since they read through these pointers.
class RejectGuard : public ::testing::Test {
 protected:
  void start(FakeController& controller, const std::string& status, std::optional<std::string> selected) {
    exit_ = std::make_shared<core::ExitMonitorState>();
    exit_->statuses["R"] = status;
    state_ = std::make_shared<core::ClaudeMonitorState>();
    state_->config.endpoint = {"s", controller.port()};
    state_->config.route = "R";
    state_->config.outlet = "tarvel-1-out";
    state_->config.exit_monitor = exit_;
    state_->selected = std::move(selected);
    state_->report = parsed(R"({"route": "R", "fuse": "已放行"})");
    // Taken just before the thread starts, so a list fetched earlier in the test counts as older
    // than the runtime.
    started_ = std::chrono::steady_clock::now();
    // The thread is detached and holds its own shared pointer to the state, which therefore
    // outlives the fixture if a last round is still running.
    sync::spawn_detached_named("tarvel-claude-reject",
                               [state = state_, started = started_] { run_claude_reject_guard(state, started); });
  }
  void TearDown() override {
    if (state_) core::stop_claude_monitor(*state_);
    // The cache is shared by the whole process; without this a list from one test could reach the
    // guard of the next.
    core::invalidate_connections_cache();
  }
  std::string fuse() {
    // The guard thread writes the report under the same mutex.
    std::lock_guard lock(state_->report_mutex);
    return state_->report->get("fuse")->as_string();
  }
  std::string exit_status() {
    std::lock_guard lock(exit_->statuses_mutex);
    return exit_->statuses["R"];
  }

  std::shared_ptr<core::ExitMonitorState> exit_;
  std::shared_ptr<core::ClaudeMonitorState> state_;
  core::MonotonicTime started_;
};

// The group already stands on "REJECT" and the exit is verified, so the wrong chain alone must
// cause all that follows.
TEST_F(RejectGuard, FirstWrongSightingClosesEightAndAsksForARecheck) {
  FakeController controller(wrong_claude_connections(12));
  start(controller, "出口正常", "REJECT");
  // Fills the cache after the start. The guard doesn't fetch a list by itself.
  ASSERT_TRUE(core::fetch_core_connections(state_->config.endpoint, 0));
  std::this_thread::sleep_for(800ms);
  // Twelve connections are wrong but one round closes at most eight, indexes 0 to 7. The later
  // rounds within the 800 ms must add none.
  ASSERT_EQ(controller.requests("DELETE").size(), 8u);
  EXPECT_EQ(controller.requests("DELETE").front(), "DELETE /connections/00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(controller.requests("DELETE").back(), "DELETE /connections/00000007-0000-4000-8000-000000000000");
  EXPECT_TRUE(controller.requests("PUT").empty()) << "the guard already held REJECT";
  EXPECT_EQ(state_->generation.load(), 1u);
  EXPECT_TRUE(state_->wrong_chain_alarm.load());
  EXPECT_EQ(fuse(), "已熔断 · 连接走错链路");
  // The status was verified at the start; the request for a re-check has put it back to awaiting.
  EXPECT_EQ(exit_status(), "等待核验");
  EXPECT_TRUE(std::holds_alternative<core::FuseStartup>(state_->fuse_event));
  {
    std::lock_guard lock(state_->alarm->mutex);
    EXPECT_TRUE(state_->alarm->raised) << "the monitor is woken";
  }
  // A second sighting before the monitor clears the alarm does nothing.
  ASSERT_TRUE(core::fetch_core_connections(state_->config.endpoint, 0));
  // The new list is fresh and still wrong, but the alarm flag is already set and "REJECT" is
  // selected, so each round ends before the closing.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(controller.requests("DELETE").size(), 8u);
  EXPECT_EQ(state_->generation.load(), 1u);
}

TEST_F(RejectGuard, AListFromBeforeTheStartIsNotUsed) {
  FakeController controller(wrong_claude_connections(2));
  settings::ControllerEndpoint endpoint{"s", controller.port()};
  ASSERT_TRUE(core::fetch_core_connections(endpoint, 0));
  // Makes the start clearly later than the fetch. The list is then some 20 to 620 ms old, well
  // within the 2 s limit, so only the comparison with the start can keep it out.
  std::this_thread::sleep_for(20ms);
  start(controller, "出口正常", "tarvel-1-out");
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(controller.requests("DELETE").empty());
  EXPECT_TRUE(controller.requests("PUT").empty());
  EXPECT_EQ(state_->generation.load(), 0u);
  EXPECT_EQ(fuse(), "已放行");
}

// First the guard must leave a verified exit alone, then trip once the status changes.
TEST_F(RejectGuard, AnUnverifiedExitTripsAReleasedGuard) {
  FakeController controller(R"({"connections": []})");
  start(controller, "出口正常", "tarvel-1-out");
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(controller.requests("PUT").empty());
  {
    std::lock_guard lock(exit_->statuses_mutex);
    // Written without raising an alarm, so the guard has to notice it in its own 0.2 s rounds.
    exit_->statuses["R"] = "报警：出口无法核验";
  }
  std::this_thread::sleep_for(600ms);
  // About three rounds fit into the wait, yet one request is expected, because the selection is
  // "REJECT" after the first.
  EXPECT_EQ(controller.requests("PUT"), std::vector<std::string>{"PUT /proxies/tarvel-claude-guard"});
  EXPECT_EQ(fuse(), "已熔断 · 出口待核验");
  EXPECT_EQ(state_->generation.load(), 1u);
  EXPECT_FALSE(state_->wrong_chain_alarm.load());
  EXPECT_EQ(exit_status(), "报警：出口无法核验") << "no re-check without a wrong chain";
}

TEST(RouteFuseState, TripClosesTheGroupsConnectionsThenReleasesOnce) {
  // Only the first and fifth entries are to be closed. The others are already refused, in another
  // group, without an id, or no object at all.
  FakeController controller(R"({"connections": [
      {"id": "aaaaaaaa-0000-4000-8000-000000000001", "chains": ["n1", "tarvel-1-guard"]},
      {"id": "bbbbbbbb-0000-4000-8000-000000000002", "chains": ["REJECT", "tarvel-1-guard"]},
      {"id": "cccccccc-0000-4000-8000-000000000003", "chains": ["n1", "tarvel-2-guard"]},
      {"id": "", "chains": ["tarvel-1-guard"]},
      {"id": "dddddddd-0000-4000-8000-000000000004", "chains": ["x", "tarvel-1-guard"]},
      "not a connection"]})");
  std::vector<std::pair<std::string, std::string>> log;
  std::mutex log_mutex;
  // The sink is called from the fuse thread and refers to the locals above, hence the mutex, and
  // the previous sink must be back before they go out of scope.
  auto previous = log::set_sink([&](const log::Record& record) {
    if (log::target_text(record.target) != kClaudeMonitorLog) return;
    std::lock_guard lock(log_mutex);
    log.emplace_back(std::string(log::level_name(record.level)), record.message);
  });
  auto exit = std::make_shared<core::ExitMonitorState>();
  exit->statuses["R"] = "出口正常";
  auto fuse = std::make_shared<core::RouteFuseState>();
  fuse->endpoint = {"s", controller.port()};
  fuse->exit_monitor = exit;
  fuse->targets = {core::FuseTarget{"R", "tarvel-1-guard", "n1", false}};
  // Lets a status change end the fuse's 5 s wait; otherwise the 300 ms pauses would be too short
  // to see it react.
  core::register_route_alarm(*exit, "R", fuse->alarm);
  sync::spawn_detached_named("tarvel-route-fuse", [fuse] { run_route_fuse(fuse); });
  std::this_thread::sleep_for(300ms);
  auto set_status = [&](const std::string& status) {
    {
      std::lock_guard lock(exit->statuses_mutex);
      exit->statuses["R"] = status;
    }
    core::signal_route_alarms(*exit, "R");
    std::this_thread::sleep_for(300ms);
  };
  set_status("报警：出口无法核验");
  // Another alarm text with the same target: it must be logged but send nothing to the controller.
  set_status("报警：出口 IP 不符 · 1.2.3.4");
  set_status("出口正常");
  // Repeats the verified status, which must bring neither a request nor a log line.
  set_status("出口正常");
  core::stop_route_fuse(*fuse);
  // Gives the detached thread time to finish its round before the sink is taken away.
  std::this_thread::sleep_for(100ms);
  log::set_sink(std::move(previous));
  EXPECT_EQ(controller.requests("PUT").size(), 3u) << "open, REJECT once, open again";
  EXPECT_EQ(controller.requests("DELETE"),
            (std::vector<std::string>{"DELETE /connections/aaaaaaaa-0000-4000-8000-000000000001",
                                      "DELETE /connections/dddddddd-0000-4000-8000-000000000004"}));
  std::lock_guard lock(log_mutex);
  // Five lines for five changes of message or closing; the closed count comes before the trip
  // message of the same round.
  EXPECT_EQ(log, (std::vector<std::pair<std::string, std::string>>{
                     {"INFO", "链路 R：Claude 已放行"},
                     {"WARNING", "链路 R：熔断已断开 2 条连接"},
                     {"WARNING", "链路 R：Claude 已熔断 · 报警：出口无法核验"},
                     {"WARNING", "链路 R：Claude 已熔断 · 报警：出口 IP 不符 · 1.2.3.4"},
                     {"INFO", "链路 R：Claude 已放行"}}));
}

}  // namespace
}  // namespace tarvel::checks
