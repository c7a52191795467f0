/*
 * Checks the evaluation of a single cycle on hand-written connection lists, then the running
 * monitor against a fake controller. The first group calls evaluate_guard_connections directly and
 * hands the unaccounted rows from one call to the next itself. The second runs run_claude_monitor
 * on a thread of its own, feeds it from a script that the test edits between cycles, and reads
 * back the published report, the log lines and the requests the controller received. An edit has
 * to come before the wake-up and the checks after the wait, since nothing else ties the two
 * threads together in time.
 */
#include "desktop/checks/claude_monitor.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "desktop/checks/fake_controller_for_tests.h"
#include "desktop/core/connections.h"

namespace tarvel::checks {
namespace {

// The result is dereferenced unchecked, so the text has to be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

// Takes each address beside its port, as a connection is usually written.
ProcessTcpConnection os(std::uint32_t pid, const char* local, std::uint16_t local_port, const char* remote,
                        std::uint16_t remote_port) {
  // The struct wants both ports first and then both addresses, unlike the parameters above.
  return {pid, local_port, remote_port, parse_ip_text(local), parse_ip_text(remote)};
}

// Holds the configuration of route "R" alone; no thread runs and no controller is asked.
class Evaluation : public ::testing::Test {
 protected:
  // "tarvel-1-out" is the outlet a correct chain must contain. "tarvel-2" is listed both as a
  // listener and as another route's, so traffic entering there is foreign to "R".
  void SetUp() override {
    state_.config.endpoint.target = std::uint16_t{9090};
    state_.config.route = "R";
    state_.config.outlet = "tarvel-1-out";
    state_.config.listener_ports = {{"tarvel-1", 7891}, {"tarvel-2", 7892}};
    state_.config.other_listeners = {"tarvel-2"};
  }
  core::ClaudeMonitorState state_;
};

// A Claude client's connection through the route's listener, with its own OS row.
constexpr std::string_view kThroughRoute =
    R"({"id": "a", "chains": ["node", "tarvel-1-out"], "metadata": {"network": "TCP", "type": "HTTP",
        "sourceIP": "127.0.0.1", "sourcePort": "50000", "inboundName": "tarvel-1", "inboundPort": 0, "host": "x.example"}})";

// One reply holds a connection for each outcome. "a" and the one with id 0 carry the outlet and
// are matched, "d" and "g" miss it and are wrong, "r" is rejected and "u" has an empty chain, so
// it is unknown. "o" is no Claude connection, and "f" came in through another route's listener
// with only its process name to mark it, so neither is counted.
TEST_F(Evaluation, CountsEachKindOfConnection) {
  std::string reply = std::string(R"({"connections": [)") + std::string(kThroughRoute) + R"(,
      {"id": "r", "chains": ["REJECT"], "metadata": {"host": "claude.ai"}},
      {"id": "u", "chains": [], "metadata": {"host": "claude.ai"}},
      {"id": "d", "chains": ["DIRECT"], "metadata": {"host": "api.anthropic.com"}},
      {"id": "o", "chains": ["DIRECT"], "metadata": {"host": "example.com"}},
      {"id": "f", "chains": ["tarvel-2-out"], "metadata": {"inboundName": "guard-in-tarvel-2", "process": "claude"}},
      {"id": "g", "chains": ["x"], "metadata": {"host": "example.com", "processPath": "/opt/Claude/claude"}},
      {"id": 0, "chains": ["tarvel-claude-guard", "tarvel-1-out"]}
  ]})";
  // The row mirrors connection "a": its source port is 50000, and 7891 is the port listener_ports
  // gives for "tarvel-1". The reply itself has 0 as inboundPort.
  ProcessTcpSet sample = {os(9, "127.0.0.1", 50000, "127.0.0.1", 7891)};
  auto evaluated = evaluate_guard_connections(state_, sample, {}, parsed(reply));
  ASSERT_TRUE(evaluated) << evaluated.error();
  EXPECT_EQ(evaluated->counters, parsed(R"({"matched": 2, "wrong": 2, "rejected": 1, "unknown": 1, "bypass": 0,
                                            "pending": 0})"));
  // The connection with a falsy id is counted but cannot be closed.
  std::vector<json::Value> close = {"a", "u", "d", "g"};
  // Closing covers matched and unknown connections as well as wrong ones, in the order of the
  // reply. "r" is left out because REJECT already holds it.
  EXPECT_EQ(evaluated->close, close);
  EXPECT_TRUE(evaluated->claude_on_wrong_chain);
  EXPECT_TRUE(evaluated->unaccounted.empty()) << "the OS row is the core's connection";
  EXPECT_TRUE(evaluated->guard_ids.empty());
}

// An OS row the core does not list is first pending and becomes a bypass only when the previous
// cycle left it unaccounted too. This gives a connection the core has not listed yet one cycle to
// appear.
TEST_F(Evaluation, BypassNeedsTwoCyclesAndAPublicRemote) {
  ProcessTcpSet sample = {os(9, "10.0.0.2", 40000, "1.1.1.1", 443), os(9, "10.0.0.2", 40001, "192.168.1.1", 443),
                          os(9, "10.0.0.2", 40002, "224.0.0.5", 443), os(9, "10.0.0.2", 40003, "1.0.0.1", 443)};
  json::Value reply = parsed(R"({"connections": []})");
  auto first = evaluate_guard_connections(state_, sample, {}, reply);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->counters.get("pending"), json::Value(2));
  EXPECT_EQ(*first->counters.get("bypass"), json::Value(0));
  sample.erase(os(9, "10.0.0.2", 40003, "1.0.0.1", 443));
  // Nothing is remembered between calls; the caller has to pass the earlier unaccounted rows back
  // in.
  auto second = evaluate_guard_connections(state_, sample, first->unaccounted, reply);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->counters.get("bypass"), json::Value(1));
  EXPECT_EQ(*second->counters.get("pending"), json::Value(0));
}

// The entry has neither a host nor a process name, so only the OS row with the same source and
// destination shows that it belongs to Claude.
TEST_F(Evaluation, TunConnectionsMatchByDestination) {
  ProcessTcpSet sample = {os(9, "198.18.0.1", 40000, "1.1.1.1", 443)};
  json::Value reply = parsed(R"({"connections": [{"id": "t", "chains": ["tarvel-1-out"], "metadata": {
      "network": "tcp", "type": "Tun", "sourceIP": "198.18.0.1", "sourcePort": 40000,
      "destinationIP": "1.1.1.1", "destinationPort": 443}}]})");
  // The sample also serves as the previous one. Were the row not matched, it would be a bypass at
  // once instead of pending, which gives the zero below its meaning.
  auto evaluated = evaluate_guard_connections(state_, sample, sample, reply);
  ASSERT_TRUE(evaluated);
  EXPECT_EQ(*evaluated->counters.get("matched"), json::Value(1)) << "counted through its OS row alone";
  EXPECT_EQ(*evaluated->counters.get("bypass"), json::Value(0));
}

// Process names alone do not count on another route's listener: "f1" and "f2" are neither wrong
// nor closed. "f3" names a Claude host, and is_wrong_chain calls any unrejected, non-empty chain
// from a foreign listener wrong.
TEST_F(Evaluation, ForeignListenerTrafficIsLeftToItsRoute) {
  json::Value reply = parsed(R"({"connections": [
      {"id": "f1", "chains": ["tarvel-2-out"], "metadata": {"inboundName": "tarvel-2", "process": "claude"}},
      {"id": "f2", "chains": [], "metadata": {"inboundName": "tarvel-2", "process": "claude"}},
      {"id": "f3", "chains": ["tarvel-2-out"], "metadata": {"inboundName": "tarvel-2", "host": "claude.ai"}}]})");
  auto evaluated = evaluate_guard_connections(state_, {}, {}, reply);
  ASSERT_TRUE(evaluated);
  EXPECT_EQ(*evaluated->counters.get("wrong"), json::Value(1)) << "only the Claude host counts";
  EXPECT_EQ(evaluated->close, std::vector<json::Value>{"f3"});
}

}  // namespace
}  // namespace tarvel::checks

namespace tarvel::checks {
namespace {

using namespace std::chrono_literals;

// What the monitor's environment gives, changed by the test between cycles.
struct ScriptedEnv {
  // Guards both fields below, which the monitor thread reads while the test changes them.
  std::mutex mutex;
  // Tests that leave this at its default still reach "已放行", so the default sample does not trip
  // the guard by itself.
  ProcessTcpSample sample;
  // Must contain "TarvelTun", the configured device, or the cycle reports the capture adapter as
  // down.
  std::vector<std::string> adapters;
};

// Runs the real monitor loop with a scripted environment. The thread shares ownership of the state
// but has only a plain pointer to env_, so env_ must outlive the loop.
class MonitorCycles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds the line buffer through its own shared pointer, so a late record does not
    // depend on the fixture. The sink it replaces is kept for TearDown.
    previous_ = log::set_sink([lines = lines_](const log::Record& record) {
      // Other components log through the same sink; letting their lines in would upset the exact
      // comparisons.
      if (log::target_text(record.target) != kClaudeMonitorLog) return;
      std::lock_guard lock(lines->mutex);
      lines->entries.push_back(fmt::format("{} {}", log::level_name(record.level), record.message));
    });
    // Returns a copy made under the lock, so a cycle works on one consistent sample even if the
    // test edits the script meanwhile.
    env_.sample = [script = script_] {
      std::lock_guard lock(script->mutex);
      return script->sample;
    };
    env_.adapters_up = [script = script_]() -> std::expected<std::vector<std::string>, std::string> {
      std::lock_guard lock(script->mutex);
      return script->adapters;
    };
  }
  // The order matters: stop the loop, give it 100 ms to leave, and only then put the old sink
  // back, so that its last lines still land in the buffer. The connections cache is dropped last,
  // because it outlives the fixture and would carry over into the next test.
  void TearDown() override {
    // state_ is null when a test ends before start().
    if (state_) core::stop_claude_monitor(*state_);
    std::this_thread::sleep_for(100ms);
    log::set_sink(std::move(previous_));
    core::invalidate_connections_cache();
  }

  // Starts from a verified exit. No observation is stored, so route_exit_status accepts the status
  // without an age check, and the exit gives no reason to trip until a test changes it.
  void start(FakeController& controller) {
    exit_ = std::make_shared<core::ExitMonitorState>();
    exit_->statuses["R"] = "出口正常";
    state_ = std::make_shared<core::ClaudeMonitorState>();
    state_->config.endpoint = {"s", controller.port()};
    state_->config.route = "R";
    state_->config.outlet = "tarvel-1-out";
    state_->config.device = "TarvelTun";
    state_->config.exit_monitor = exit_;
    // Capturing the shared pointer by value keeps the state alive in the detached thread after the
    // fixture lets go of it.
    sync::spawn_detached_named("tarvel-claude-monitor",
                               [state = state_, env = &env_] { run_claude_monitor(state, *env); });
  }
  // Runs one more cycle at once and waits for it.
  void next_cycle() {
    // Raising the alarm ends the loop's five-second wait early.
    state_->alarm->raise();
    // Long enough for a cycle to finish and far below five seconds, so no second cycle slips in.
    std::this_thread::sleep_for(400ms);
  }
  // Gives a null value until the first cycle has published, which is why the first test asserts an
  // object before it reads members.
  json::Value published() {
    std::lock_guard lock(state_->report_mutex);
    return state_->report ? *state_->report : json::Value();
  }
  // Empties the buffer as it returns it, so each call yields only the lines since the last one.
  std::vector<std::string> take_log() {
    std::lock_guard lock(lines_->mutex);
    return std::exchange(lines_->entries, {});
  }

  struct Lines {
    std::mutex mutex;
    std::vector<std::string> entries;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  log::Sink previous_;
  std::shared_ptr<ScriptedEnv> script_ = std::make_shared<ScriptedEnv>();
  ClaudeMonitorEnv env_;
  std::shared_ptr<core::ExitMonitorState> exit_;
  std::shared_ptr<core::ClaudeMonitorState> state_;
};

// Follows one fuse through four cycles: adapter down with an incomplete sample, then a bypass,
// then release, then no change.
TEST_F(MonitorCycles, ReasonsInOrderThenBypassThenRelease) {
  FakeController controller(R"({"connections": []})");
  // No core connection explains this row and its remote is public, so it is pending in the first
  // cycle and a bypass in the second.
  ProcessTcpConnection outside{9, 40000, 443, parse_ip_text("10.0.0.2"), parse_ip_text("1.1.1.1")};
  {
    std::lock_guard lock(script_->mutex);
    script_->sample.status = ProcessTcpSample::Status::incomplete;
    script_->sample.connections = {outside};
    script_->adapters = {"eth0"};
  }
  start(controller);
  std::this_thread::sleep_for(400ms);
  json::Value first = published();
  ASSERT_TRUE(first.is_object());
  // Both reasons hold at once; the adapter is named before the sample. The pending row adds no
  // reason yet.
  EXPECT_EQ(*first.get("fuse"), json::Value("已熔断 · 接管网卡已停用，进程采样不完整"));
  EXPECT_EQ(*first.get("tun_up"), json::Value(false));
  EXPECT_EQ(*first.get("os_ok"), json::Value(false));
  EXPECT_EQ(*first.get("pending"), json::Value(1));
  // One line reports the change of the fuse with the number of closed connections, the other the
  // alerts of the cycle joined by "；".
  EXPECT_EQ(take_log(), (std::vector<std::string>{
                            "WARNING 链路 R：Claude 已熔断 · 接管网卡已停用，进程采样不完整 · 已断开 0 条连接",
                            "WARNING 链路 R：应用接管网卡已停用；无法完整核对进程 TCP"}));
  EXPECT_TRUE(controller.requests("PUT").empty()) << "REJECT was already selected";

  {
    std::lock_guard lock(script_->mutex);
    script_->sample.status = ProcessTcpSample::Status::complete;
    script_->adapters = {"eth0", "TarvelTun"};
  }
  // With the first two reasons gone, only the row remains. The first sample was incomplete, yet
  // its row counts as the earlier sighting.
  next_cycle();
  json::Value second = published();
  EXPECT_EQ(*second.get("fuse"), json::Value("已熔断 · 检测到内核外旁路"));
  EXPECT_EQ(*second.get("bypass"), json::Value(1));
  EXPECT_EQ(*second.get("tun_up"), json::Value(true));
  EXPECT_EQ(take_log(), (std::vector<std::string>{"WARNING 链路 R：Claude 已熔断 · 检测到内核外旁路 · 已断开 0 条连接",
                                                  "WARNING 链路 R：Claude TCP 旁路"}));

  {
    std::lock_guard lock(script_->mutex);
    script_->sample.connections.clear();
  }
  // No reason is left, so the guard group gets its first selection and both messages turn to INFO.
  next_cycle();
  EXPECT_EQ(*published().get("fuse"), json::Value("已放行"));
  EXPECT_EQ(controller.requests("PUT"), std::vector<std::string>{"PUT /proxies/tarvel-claude-guard"});
  EXPECT_EQ(take_log(), (std::vector<std::string>{"INFO 链路 R：Claude 已放行 · 已断开 0 条连接",
                                                  "INFO 链路 R：本轮未再观察到先前的 Claude 连接告警"}));
  {
    std::lock_guard lock(state_->report_mutex);
    // The first observation was already tripped, so the episode began as FuseStartup. Release
    // within 20 s closes it in place and does not make it FuseRecovered.
    EXPECT_TRUE(std::holds_alternative<core::FuseStartup>(state_->fuse_event));
  }

  next_cycle();
  // The fake keeps its requests over the whole test, so 1 here means the release alone.
  EXPECT_EQ(controller.requests("PUT").size(), 1u) << "an unchanged cycle sends nothing";
  EXPECT_TRUE(take_log().empty()) << "and logs nothing";
}

// The first cycle releases even though a connection with an empty chain is present; losing the
// exit status is what trips the second.
TEST_F(MonitorCycles, AnUnverifiedExitTripsAndClosesClaudeConnections) {
  FakeController controller(R"({"connections": [
      {"id": "aaaaaaaa-0000-4000-8000-000000000001", "chains": ["n1", "tarvel-1-out"], "metadata": {"host": "claude.ai"}},
      {"id": "bbbbbbbb-0000-4000-8000-000000000002", "chains": ["REJECT"], "metadata": {"host": "claude.ai"}},
      {"id": "cccccccc-0000-4000-8000-000000000003", "chains": [], "metadata": {"host": "claude.ai"}},
      {"id": "dddddddd-0000-4000-8000-000000000004", "chains": ["n1"], "metadata": {"host": "example.com"}}]})");
  {
    std::lock_guard lock(script_->mutex);
    script_->adapters = {"TarvelTun"};
  }
  start(controller);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(*published().get("fuse"), json::Value("已放行"));
  // Discards the lines of the release, so the last check sees the trip alone.
  take_log();
  {
    std::lock_guard lock(exit_->statuses_mutex);
    // Without an entry route_exit_status returns nothing, and the monitor shows that as "等待核验".
    exit_->statuses.erase("R");
  }
  next_cycle();
  json::Value report = published();
  EXPECT_EQ(*report.get("fuse"), json::Value("已熔断 · 等待核验")) << "no status reads as awaiting verification";
  EXPECT_EQ(*report.get("matched"), json::Value(1));
  EXPECT_EQ(*report.get("rejected"), json::Value(1));
  EXPECT_EQ(*report.get("unknown"), json::Value(1));
  // The matched and the unknown connection are closed. The rejected one and the one to example.com
  // stay, although the latter lacks the outlet. Two requests in total also show that the released
  // cycle closed none.
  EXPECT_EQ(controller.requests("DELETE"),
            (std::vector<std::string>{"DELETE /connections/aaaaaaaa-0000-4000-8000-000000000001",
                                      "DELETE /connections/cccccccc-0000-4000-8000-000000000003"}));
  EXPECT_EQ(controller.requests("PUT").size(), 2u) << "released, then REJECT before sampling";
  EXPECT_EQ(take_log(), std::vector<std::string>{"WARNING 链路 R：Claude 已熔断 · 等待核验 · 已断开 2 条连接"});
}

// The report may call the fuse tripped only after the controller has accepted REJECT. While it
// refuses, the state is published as unconfirmed.
TEST_F(MonitorCycles, ARefusedSelectionIsUnconfirmedAndSentAgain) {
  FakeController controller(R"({"connections": []})");
  {
    std::lock_guard lock(script_->mutex);
    script_->adapters = {"TarvelTun"};
  }
  start(controller);
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(*published().get("fuse"), json::Value("已放行"));
  controller.refuse_selections(true);
  {
    std::lock_guard lock(exit_->statuses_mutex);
    exit_->statuses["R"] = "报警：出口无法核验";
  }
  next_cycle();
  EXPECT_EQ(*published().get("fuse"), json::Value("熔断状态待核对 · 内核未接受代理策略。"));
  {
    std::lock_guard lock(state_->report_mutex);
    // An unconfirmed observation replaces the episode with FuseUnknown, since nobody can say when
    // the fuse really tripped.
    EXPECT_TRUE(std::holds_alternative<core::FuseUnknown>(state_->fuse_event));
  }
  // Counted before the refusal is lifted, so any growth comes from the next cycle.
  std::size_t sent = controller.requests("PUT").size();
  controller.refuse_selections(false);
  next_cycle();
  // Checks for growth only, since the number of attempts per cycle is not what matters here.
  EXPECT_GT(controller.requests("PUT").size(), sent) << "the selection is sent again";
  EXPECT_EQ(*published().get("fuse"), json::Value("已熔断 · 报警：出口无法核验"));
}

}  // namespace
}  // namespace tarvel::checks
