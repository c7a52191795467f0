#include "desktop/checks/exit_round.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "desktop/checks/node_test_env.h"
#include "tests/helpers/child_process.h"

namespace tarvel::checks {
namespace {

using namespace std::chrono_literals;

json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }
std::string dump(const json::Value& value) { return json::compact_json(value, {}); }
// Node-by-node workers hand their samples back as they finish, so two nodes measured at
// once may come in either order.
std::string dump_by_name(json::Array samples) {
  std::ranges::sort(samples, {}, [](const json::Value& s) { return s.as_array()[0].as_string(); });
  return dump(json::Value(std::move(samples)));
}

// Answers each command with the events its script gives for it; `id` in a scripted event
// stands for the task id of the exits command.
struct FakeSession : ProbeSession {
  std::function<std::vector<json::Value>(const json::Value& command)> respond;
  std::function<std::expected<void, AppError>(const json::Value& command)> refuse_send;
  std::deque<json::Value> queue;
  bool disconnect_when_empty = false;
  // Kept by the environment, which outlives the session.
  std::atomic<bool>* closed;
  std::vector<json::Value>& sent;

  FakeSession(std::atomic<bool>* closed_flag, std::vector<json::Value>& sent_commands)
      : closed(closed_flag), sent(sent_commands) {}
  sync::ReceiveStatus next_event(std::chrono::milliseconds, std::optional<json::Value>& event) override {
    if (queue.empty()) return disconnect_when_empty ? sync::ReceiveStatus::Disconnected : sync::ReceiveStatus::TimedOut;
    event = std::move(queue.front());
    queue.pop_front();
    return sync::ReceiveStatus::Message;
  }
  std::expected<void, AppError> send_command(const json::Value& command) override {
    sent.push_back(command);
    if (refuse_send) {
      if (auto refused = refuse_send(command); !refused) return refused;
    }
    if (respond) {
      for (json::Value event : respond(command)) {
        if (event.get("id") != nullptr && *event.get("id") == json::Value("TASK")) {
          event.as_object().set("id", *command.get("id"));
        }
        queue.push_back(std::move(event));
      }
    }
    return {};
  }
  void close() override { closed->store(true); }
  std::uint32_t pid() const override { return 1; }
};

struct FakeEnv : ExitStabilityEnv {
  bool probe = true;
  std::optional<AppError> spawn_error;
  std::function<void(FakeSession&)> setup;
  std::vector<json::Value> sent;
  std::atomic<bool> closed{false};
  std::atomic<int> spawned{0};
  std::mutex mutex;
  std::map<std::string, int> measured;  // node "server" -> times asked
  std::atomic<int> running{0}, most{0};
  std::chrono::milliseconds measure_time{0};

  bool core_present() override { return true; }
  bool probe_present() override { return probe; }
  std::expected<std::unique_ptr<ProbeSession>, AppError> spawn_probe() override {
    ++spawned;
    if (spawn_error) return std::unexpected(*spawn_error);
    auto made = std::make_unique<FakeSession>(&closed, sent);
    if (setup) setup(*made);
    return made;
  }
  std::string probe_interface() override { return "eth9"; }
  // A node's exit is its "exit" member; one without it fails.
  std::expected<std::string, AppError> node_public_exit(const json::Value& node) override {
    if (const json::Value* server = node.get("server"); server != nullptr && *server == json::Value("faulting")) {
      throw std::runtime_error("measure fault");
    }
    int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(measure_time);
    --running;
    std::lock_guard lock(mutex);
    const json::Value* server = node.get("server");
    measured[server != nullptr && server->is_string() ? server->as_string() : "?"] += 1;
    const json::Value* exit = node.get("exit");
    if (exit == nullptr || !exit->is_string()) return std::unexpected(AppError::refused("未取得公网 IP。"));
    return exit->as_string();
  }
};

struct Round {
  std::expected<bool, AppError> result = false;
  json::Array samples;  // [name, sample or null] in report order
  std::vector<std::string> log;
  std::shared_ptr<testing::TempDir> scratch = std::make_shared<testing::TempDir>();  // the round's folder lives here
};

Round run_round(const std::shared_ptr<FakeEnv>& env, const json::Object& nodes,
                std::function<bool(const std::string&)> go_on = nullptr, ExitStabilityJob* keep = nullptr) {
  ExitStabilityJob local;
  ExitStabilityJob& job = keep != nullptr ? *keep : local;
  job.env = env;
  Round round;
  log::set_sink([&round](const log::Record& record) { round.log.push_back(record.message); });
  auto folder = std::filesystem::path(round.scratch->path()) / "run";
  round.result = run_exit_stability_round(job, nodes, folder, [&](const std::string& name, const std::optional<std::string>& sample) {
    round.samples.emplace_back(json::Array{name, sample ? json::Value(*sample) : json::Value()});
    return go_on ? go_on(name) : true;
  });
  log::set_sink(nullptr);
  return round;
}

json::Value node(const char* server, const char* exit = nullptr, const char* type = "socks5") {
  json::Object made{{"type", type}, {"server", server}};
  if (exit != nullptr) made.set("exit", exit);
  return made;
}

// The exits command answered with exit events for the given aliases.
std::function<void(FakeSession&)> answering(std::string events) {
  return [events](FakeSession& s) {
    s.respond = [events](const json::Value& command) {
      if (*command.get("op") != json::Value("exits")) return std::vector<json::Value>{};
      json::Value list = parsed(events);
      return std::vector<json::Value>(list.as_array().begin(), list.as_array().end());
    };
  };
}

TEST(ExitRound, ScreensNodesWithoutExitAndAsksTheProbeForTheRestInByteOrder) {
  auto env = std::make_shared<FakeEnv>();
  env->setup = answering(R"([{"kind":"exit","id":"TASK","name":"node-1","ip":"198.51.100.2"},
                             {"kind":"exit","id":"other","name":"node-0","ip":"203.0.113.9"},
                             {"kind":"exit","id":"TASK","name":"node-7","ip":"203.0.113.9"},
                             {"kind":"exit","id":"TASK","name":"node-0","ip":"192.168.1.1"},
                             {"kind":"exit","id":"TASK","name":"node-0","ip":"203.0.113.8"},
                             {"kind":"exit","id":"TASK","name":"node-2","ip":0},
                             {"kind":"result","id":"TASK","name":"node-2"},
                             {"kind":"done","id":"TASK"}])");
  json::Object nodes{{"b", node("b")}, {"d", node("d", nullptr, "DIRECT")}, {"a", node("a")},
                     {"r", node("r", nullptr, "Reject")}, {"c", node("c", "203.0.113.3")}, {"p", node("p", nullptr, "pass")}};
  Round round = run_round(env, nodes);
  ASSERT_TRUE(round.result);
  EXPECT_TRUE(*round.result);
  // Private addresses from the probe are reported as they came; a false ip is no sample.
  EXPECT_EQ(dump(json::Value(round.samples)),
            R"([["d",null],["r",null],["p",null],["b","198.51.100.2"],["a","192.168.1.1"],["c",null]])");
  ASSERT_EQ(env->sent.size(), 1u);
  const json::Value& sent = env->sent[0];
  std::vector<std::string> keys;
  for (const json::Member& m : sent.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "id", "core", "dir", "config", "interface", "names"}));
  EXPECT_EQ(sent.get("id")->as_string().size(), 32u);
  EXPECT_EQ(*sent.get("interface"), json::Value("eth9"));
  EXPECT_EQ(dump(*sent.get("names")), R"(["node-0","node-1","node-2"])");
  EXPECT_EQ(dump(*sent.get("config")->get("proxies")->as_array()[0].get("server")), R"("a")");
  EXPECT_TRUE(std::filesystem::is_directory(sent.get("dir")->as_string()));
  EXPECT_FALSE(env->closed.load());
  EXPECT_TRUE(env->measured.empty());
}

TEST(ExitRound, EmptyOrExitlessNodesStartNoProbe) {
  auto env = std::make_shared<FakeEnv>();
  Round empty = run_round(env, json::Object{});
  EXPECT_TRUE(empty.result && *empty.result);
  EXPECT_TRUE(empty.samples.empty());
  Round exitless = run_round(env, json::Object{{"x", node("x", nullptr, "PASS")}, {"y", node("y", nullptr, "direct")}});
  EXPECT_TRUE(exitless.result && *exitless.result);
  EXPECT_EQ(dump(json::Value(exitless.samples)), R"([["x",null],["y",null]])");
  EXPECT_EQ(env->spawned.load(), 0);
}

TEST(ExitRound, ProbeFailuresCloseTheProbeAndGoOnNodeByNode) {
  const json::Object nodes{{"a", node("a", "203.0.113.1")}, {"b", node("b", "203.0.113.2")}};
  struct Case {
    const char* name;
    std::function<void(FakeSession&)> setup;
    std::optional<AppError> spawn_error;
    const char* logged;
    const char* samples;
    bool both_by_node = true;  // then the samples may come in either order
  } cases[] = {
      {"error without id", answering(R"([{"kind":"exit","id":"TASK","name":"node-0","ip":"198.51.100.1"},
                                         {"kind":"error","detail":"探针崩溃"}])"),
       std::nullopt, "探针崩溃", R"([["a","198.51.100.1"],["b","203.0.113.2"]])", false},
      {"error of the task with an object detail", answering(R"([{"kind":"error","id":"TASK","detail":{"x":1}}])"),
       std::nullopt, R"({"x": 1})", R"([["a","203.0.113.1"],["b","203.0.113.2"]])"},
      {"error without detail", answering(R"([{"kind":"error","id":null}])"), std::nullopt, "",
       R"([["a","203.0.113.1"],["b","203.0.113.2"]])"},
      {"queue disconnected", [](FakeSession& s) { s.disconnect_when_empty = true; }, std::nullopt,
       "测速服务已退出，请重新测速。", R"([["a","203.0.113.1"],["b","203.0.113.2"]])"},
      {"exits command not written",
       [](FakeSession& s) {
         s.refuse_send = [](const json::Value&) -> std::expected<void, AppError> {
           return std::unexpected(AppError::io(sys::IoError::with_message(sys::IoErrorKind::Other, "Broken pipe")));
         };
       },
       std::nullopt, "Broken pipe", R"([["a","203.0.113.1"],["b","203.0.113.2"]])"},
      {"probe cannot start", nullptr, AppError::io(sys::IoError::with_message(sys::IoErrorKind::NotFound, "没有程序")),
       "没有程序", R"([["a","203.0.113.1"],["b","203.0.113.2"]])"},
      {"done before every node", answering(R"([{"kind":"exit","id":"TASK","name":"node-1","ip":"198.51.100.2"},
                                               {"kind":"done","id":"TASK"}])"),
       std::nullopt, nullptr, R"([["b","198.51.100.2"],["a","203.0.113.1"]])", false},
  };
  for (const Case& c : cases) {
    auto env = std::make_shared<FakeEnv>();
    env->setup = c.setup;
    env->spawn_error = c.spawn_error;
    Round round = run_round(env, nodes);
    ASSERT_TRUE(round.result) << c.name;
    EXPECT_TRUE(*round.result) << c.name;
    EXPECT_EQ(c.both_by_node ? dump_by_name(round.samples) : dump(json::Value(round.samples)), c.samples) << c.name;
    if (c.logged != nullptr) {
      ASSERT_EQ(round.log.size(), 1u) << c.name;
      EXPECT_TRUE(round.log[0].ends_with(fmt::format("：{}", c.logged))) << c.name << ": " << round.log[0];
      EXPECT_EQ(env->closed.load(), !c.spawn_error) << c.name;
    } else {
      EXPECT_TRUE(round.log.empty()) << c.name;
      EXPECT_FALSE(env->closed.load()) << c.name;
    }
  }
}

TEST(ExitRound, ErrorsOtherThanIoEndTheRoundAndKeepTheProbe) {
  auto env = std::make_shared<FakeEnv>();
  env->spawn_error = AppError::refused("不允许");
  Round refused = run_round(env, json::Object{{"d", node("d", nullptr, "direct")}, {"a", node("a", "203.0.113.1")}});
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().message, "不允许");
  EXPECT_EQ(dump(json::Value(refused.samples)), R"([["d",null]])");

  // A node that is no object fails the proxy list; the probe started for it stays in the slot.
  auto second = std::make_shared<FakeEnv>();
  ExitStabilityJob job;
  Round bad = run_round(second, json::Object{{"a", node("a", "203.0.113.1")}, {"n", 7}}, nullptr, &job);
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error().code, settings::ErrorCode::internal_error);
  EXPECT_NE(job.probe, nullptr);
  EXPECT_FALSE(second->closed.load());

  // Without the probe the same node is measured and fails alone.
  auto third = std::make_shared<FakeEnv>();
  third->probe = false;
  Round alone = run_round(third, json::Object{{"a", node("a", "203.0.113.1")}, {"n", 7}});
  EXPECT_TRUE(alone.result && *alone.result);
  EXPECT_EQ(dump_by_name(alone.samples), R"([["a","203.0.113.1"],["n",null]])");
}

TEST(ExitRound, TheProbeIsKeptFromOneRoundToTheNext) {
  auto env = std::make_shared<FakeEnv>();
  env->setup = answering(R"([{"kind":"exit","id":"TASK","name":"node-0","ip":"198.51.100.1"},{"kind":"done","id":"TASK"}])");
  ExitStabilityJob job;
  Round first = run_round(env, json::Object{{"a", node("a")}}, nullptr, &job);
  Round second = run_round(env, json::Object{{"a", node("a")}}, nullptr, &job);
  EXPECT_EQ(dump(json::Value(second.samples)), R"([["a","198.51.100.1"]])");
  EXPECT_EQ(env->spawned.load(), 1);
  ASSERT_EQ(env->sent.size(), 2u);
  EXPECT_NE(*env->sent[0].get("id"), *env->sent[1].get("id"));
}

TEST(ExitRound, ACallbackThatStopsEndsTheRoundWithFalse) {
  const json::Object nodes{{"d", node("d", nullptr, "DIRECT")}, {"a", node("a")}, {"b", node("b")}};
  auto screened = std::make_shared<FakeEnv>();
  Round at_screening = run_round(screened, nodes, [](const std::string&) { return false; });
  EXPECT_TRUE(at_screening.result && !*at_screening.result);
  EXPECT_EQ(at_screening.samples.size(), 1u);
  EXPECT_EQ(screened->spawned.load(), 0);

  auto probed = std::make_shared<FakeEnv>();
  probed->setup = answering(R"([{"kind":"exit","id":"TASK","name":"node-0","ip":"198.51.100.1"},
                                {"kind":"exit","id":"TASK","name":"node-1","ip":"198.51.100.2"}])");
  Round in_probe = run_round(probed, nodes, [](const std::string& name) { return name != "a"; });
  EXPECT_TRUE(in_probe.result && !*in_probe.result);
  EXPECT_EQ(dump(json::Value(in_probe.samples)), R"([["d",null],["a","198.51.100.1"]])");
  EXPECT_FALSE(probed->closed.load());

  auto alone = std::make_shared<FakeEnv>();
  alone->probe = false;
  json::Object many;
  for (int i = 0; i < 10; ++i) many.set(fmt::format("n{}", i), node("x", "203.0.113.5"));
  Round by_node = run_round(alone, many, [](const std::string&) { return false; });
  EXPECT_TRUE(by_node.result && !*by_node.result);
  EXPECT_EQ(by_node.samples.size(), 1u);
}

TEST(ExitRound, ACancelIsSentOnceAndStopsTheNodeByNodeStep) {
  auto env = std::make_shared<FakeEnv>();
  ExitStabilityJob job;
  env->setup = [&job](FakeSession& s) {
    s.respond = [&job](const json::Value& command) {
      if (*command.get("op") == json::Value("exits")) {
        std::lock_guard lock(job.control_mutex);
        job.stop = true;
        return std::vector<json::Value>{parsed(R"({"kind":"exit","id":"TASK","name":"node-0","ip":"198.51.100.1"})")};
      }
      return std::vector<json::Value>{parsed(R"({"kind":"done","id":"TASK"})")};
    };
  };
  Round round = run_round(env, json::Object{{"a", node("a")}, {"b", node("b", "203.0.113.2")}}, nullptr, &job);
  EXPECT_TRUE(round.result && *round.result);
  EXPECT_EQ(dump(json::Value(round.samples)), R"([["a","198.51.100.1"]])");
  ASSERT_EQ(env->sent.size(), 2u);
  EXPECT_EQ(dump(env->sent[1]), dump(json::Object{{"op", "cancel"}, {"id", *env->sent[0].get("id")}}));
  EXPECT_TRUE(env->measured.empty());
}

TEST(ExitRound, NodeByNodeUsesAtMostFourWorkers) {
  for (auto [count, workers] : {std::pair{1, 1}, std::pair{10, 4}}) {
    auto env = std::make_shared<FakeEnv>();
    env->probe = false;
    env->measure_time = 50ms;
    json::Object nodes;
    for (int i = 0; i < count; ++i) nodes.set(fmt::format("n{}", i), node("x", "203.0.113.5"));
    Round round = run_round(env, nodes);
    EXPECT_TRUE(round.result && *round.result);
    EXPECT_EQ(round.samples.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(env->most.load(), workers) << count;
    EXPECT_EQ(env->measured["x"], count);
  }
}

// A worker's fault stops the handing out and reaches the round's caller once every worker
// has ended, where the job counts it as a failed round.
TEST(ExitRound, AFaultingWorkerEndsTheRoundAfterTheOthers) {
  auto env = std::make_shared<FakeEnv>();
  env->probe = false;
  env->measure_time = 20ms;
  json::Object nodes;
  for (int i = 0; i < 10; ++i) nodes.set(fmt::format("n{}", i), node(i == 2 ? "faulting" : "x", "203.0.113.5"));
  EXPECT_THROW(run_round(env, nodes), std::runtime_error);
  log::set_sink(nullptr);  // the round's own sink was left behind by the fault
  EXPECT_EQ(env->running.load(), 0);
  EXPECT_LT(env->measured["x"], 9);
}

TEST(ExitRound, DeadlineGrowsPerStartedGroupOfSixteen) {
  for (auto [candidates, seconds] : {std::pair{1, 32}, {16, 32}, {17, 49}, {32, 49}, {33, 66}}) {
    EXPECT_EQ(exit_round_deadline(candidates).count(), seconds) << candidates;
  }
}

TEST(NodePublicExit, AsksTheEchoHostsInTurnUntilOneGivesAPublicAddress) {
  struct Case {
    const char* name;
    const char* type;
    std::vector<std::expected<std::string, AppError>> answers;
    std::expected<std::string, AppError> result;
    int asked;
  } cases[] = {
      {"first answers", "socks5", {"8.8.4.4"}, "8.8.4.4", 1},
      {"refused then a documentation address", "ss", {std::unexpected(AppError::refused("公网 IP 服务返回异常。")), "2001:db8:0:0::1"},
       std::unexpected(AppError::refused("未取得公网 IP。")), 2},
      {"compressed IPv6", "ss", {std::unexpected(AppError::refused("x")), "2606:4700:0:0:0:0:0:1111"},
       "2606:4700::1111", 2},
      {"private then multicast", "http", {"10.0.0.1", "224.0.0.5"}, std::unexpected(AppError::refused("未取得公网 IP。")), 2},
      {"not one address", "http", {"8.8.4.4 junk", "198.51.100.9"}, std::unexpected(AppError::refused("未取得公网 IP。")), 2},
      {"global after private", "http", {"fd00::1", "8.8.8.8"}, "8.8.8.8", 2},
      {"time-out ends it", "http",
       {std::unexpected(AppError::io(sys::IoError::with_message(sys::IoErrorKind::TimedOut, "timed out"))), "8.8.8.8"},
       std::unexpected(AppError::io(sys::IoError::with_message(sys::IoErrorKind::TimedOut, "timed out"))), 1},
      {"direct has no exit", "DIRECT", {"8.8.8.8"}, std::unexpected(AppError::refused("节点没有代理出口。")), 0},
  };
  for (const Case& c : cases) {
    int asked = 0;
    bool guard_alive = false;
    std::vector<std::string> hosts_asked;
    ListenExitSteps steps;
    steps.build_config = [](const json::Value& n) -> std::expected<std::pair<json::Value, std::uint16_t>, AppError> {
      return std::make_pair(json::Value(json::Object{{"proxies", json::Array{n}}}), std::uint16_t{4321});
    };
    steps.start_listen = [&](const json::Value&, std::uint16_t port) -> std::expected<std::shared_ptr<void>, AppError> {
      EXPECT_EQ(port, 4321);
      guard_alive = true;
      return std::shared_ptr<void>(nullptr, [&](void*) { guard_alive = false; });
    };
    steps.public_ip = [&](std::uint16_t port, const std::string& host, double timeout) {
      EXPECT_EQ(port, 4321);
      EXPECT_EQ(timeout, 5.0);
      EXPECT_TRUE(guard_alive);
      hosts_asked.push_back(host);
      return c.answers[static_cast<std::size_t>(asked++)];
    };
    auto got = node_public_exit_through(steps, json::Object{{"type", c.type}}, {"echo-a", "echo-b"});
    EXPECT_EQ(got.has_value(), c.result.has_value()) << c.name;
    if (got && c.result) {
      EXPECT_EQ(*got, *c.result) << c.name;
    }
    if (!got && !c.result) {
      EXPECT_EQ(got.error().message, c.result.error().message) << c.name;
      EXPECT_EQ(got.error().code, c.result.error().code) << c.name;
    }
    EXPECT_EQ(asked, c.asked) << c.name;
    if (asked > 0) {
      EXPECT_EQ(hosts_asked[0], "echo-a") << c.name;
    }
    EXPECT_FALSE(guard_alive) << c.name;
  }
}

// The default sampling environment over the real echo lookup: the listener core is a
// stand-in, so the lookup finds nothing on the port and fails as a connection failure.
TEST(ExitStabilityEnv, AFailedFirstEchoRequestAsksNoSecondService) {
  struct EchoEnv : NodeTestEnv {
    std::vector<std::string> hosts;
    bool core_present() override { return true; }
    std::expected<std::unique_ptr<core::ListenCore>, AppError> start_listen_core(const json::Value&,
                                                                               std::uint16_t) override {
      return std::make_unique<core::ListenCore>();
    }
    std::expected<std::string, AppError> public_ip_via_port(std::uint16_t port, const std::string& host,
                                                             double timeout) override {
      hosts.push_back(host);
      return NodeTestEnv::public_ip_via_port(port, host, timeout);
    }
  };
  auto echo = std::make_shared<EchoEnv>();
  ScopedNodeTestEnv scoped(echo);
  ExitStabilityEnv env;
  auto got = env.node_public_exit(node("198.51.100.1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, settings::ErrorCode::io_error) << got.error().message;
  EXPECT_EQ(echo->hosts, std::vector<std::string>{ipv4_echo_hosts().at(0)});
}

TEST(ExitStabilityEnv, PresenceIsARegularFileThatIsNoLink) {
  testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  std::filesystem::create_directories(dir / "folder");
  { std::ofstream(dir / "file") << "x"; }
  std::filesystem::create_symlink(dir / "file", dir / "link");
  EXPECT_TRUE(regular_file_present(dir / "file"));
  EXPECT_FALSE(regular_file_present(dir / "link"));
  EXPECT_FALSE(regular_file_present(dir / "folder"));
  EXPECT_FALSE(regular_file_present(dir / "missing"));
}

}  // namespace
}  // namespace tarvel::checks
