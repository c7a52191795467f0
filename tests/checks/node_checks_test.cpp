// Node, chain and route checks through tarvel-checks session for real: the staged probe and
// stand-in core, microsocks nodes dialling out from their own loopback addresses, HTTPS
// stand-ins whose IP echo answers by the address a connection came from, and a loopback
// /generate_204 as the delay target.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/sys/socket.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/loopback_http_server.h"
#include "tests/helpers/scripted_https_server.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }
// Commands are read one per line, so each must be written without line breaks. The same text
// serves in failure messages and in comparisons that depend on member order.
std::string line(const json::Value& command) { return json::compact_json(command, {}); }

json::Value socks(std::uint16_t port) {
  return json::Object{{"type", "socks5"}, {"server", "127.0.0.1"}, {"port", port}, {"udp", false}};
}

// Where each node dials out from, and the public address the echo reports for it.
const std::map<std::string, std::string> kExits = {
    {"127.0.1.1", "8.8.1.1"}, {"127.0.1.2", "8.8.1.2"}, {"127.0.1.3", "8.8.1.3"}, {"127.0.0.1", "8.8.0.1"}};

// Processes whose environment names this data folder: the tool and whatever it started.
std::vector<int> processes_with(const std::string& needle) {
  std::vector<int> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::string name = entry.path().filename().string();
    // Only folders named by digits alone are processes; the rest of /proc is passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    // Entries in environ end with a NUL, so the needle is sought with one behind it. A folder
    // /tmp/a is then not mistaken for /tmp/ab.
    if (text.find(needle + '\0') != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// SetUp starts two IP echoes, a 204 server and three proxy nodes, and writes the endpoints that
// lead the tool to them. Tests pass commands to session() and unwrap the answers with value_of().
// The address an echo reports tells which node a connection left through last.
class NodeChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok());
    auto echo = [](const std::string&) {
      auto found = kExits.find(ScriptedHttpsServer::peer_address());
      return found == kExits.end() ? http_reply(404, "") : http_reply(200, found->second + "\n");
    };
    auto no_content = [](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"); };
    // The first server picks a free port and the next two reuse its number on other addresses, as
    // the endpoints file has one https_port for all three. It must therefore be up before its port
    // is read.
    echo_a_ = std::make_unique<ScriptedHttpsServer>(ca_, "127.0.0.5", 0, echo);
    ASSERT_TRUE(echo_a_->ok());
    echo_b_ = std::make_unique<ScriptedHttpsServer>(ca_, "127.0.0.6", echo_a_->port(), echo);
    probe_ = std::make_unique<ScriptedHttpsServer>(ca_, "127.0.0.9", echo_a_->port(), no_content);
    ASSERT_TRUE(echo_b_->ok() && probe_->ok());
    std::ofstream(endpoints_) << fmt::format(
        R"({{"https_port": {}, "tls_ca_file": "{}", "check_hosts": {{"echo_v4_a": "127.0.0.5", "echo_v4_b": "127.0.0.6"}},
            "probe_urls": ["{}", "https://127.0.0.9/generate_204"], "delay_target": "{}"}})",
        echo_a_->port(), ca_.ca_file(), http_.url("/generate_204"), http_.url("/generate_204"));
    for (int i = 1; i <= 3; ++i) {
      auto node = start_microsocks({}, {}, fmt::format("127.0.1.{}", i));
      ASSERT_TRUE(node) << node.error();
      nodes_.push_back(std::move(*node));
    }
  }

  // Each call runs a tool process of its own over the same data folder. The extra arguments go at
  // the end; tests use them to name another application folder.
  std::vector<json::Value> session(const std::vector<std::string>& commands, const std::vector<std::string>& extra = {}) {
    std::string input;
    for (const auto& c : commands) input += c + "\n";
    std::vector<std::string> argv{"env", "TARVEL_TEST_ENDPOINTS=" + endpoints_, "TARVEL_HOME=" + home_.path(),
                                  std::string(TARVEL_TOOLS_DIR) + "/tarvel-checks", "session"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunResult run = run_command(argv, input, 180s);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // Kept whole for later, because the lines skipped below can matter too: one test looks for a
    // logged exception in them.
    output_ = run.output;
    std::vector<json::Value> answers;
    std::istringstream lines(run.output);
    for (std::string text; std::getline(lines, text);) {
      if (!text.starts_with("{\"ok\"")) continue;
      auto value = json::parse_json_text(text);
      EXPECT_TRUE(value) << text;
      if (value) answers.push_back(*value);
    }
    EXPECT_EQ(answers.size(), commands.size()) << run.output;
    // Makes every index up to the number of commands usable even after a failed count.
    answers.resize(commands.size());
    return answers;
  }

  // Returns a reference into the answer, or to a static null when there is no value member, so the
  // answer has to outlive its use.
  const json::Value& value_of(const json::Value& answer) {
    static const json::Value null;
    EXPECT_EQ(*answer.get("ok"), json::Value(true)) << line(answer) << output_;
    const json::Value* value = answer.get("value");
    return value == nullptr ? null : *value;
  }

  json::Value node(int i) const { return socks(nodes_[static_cast<std::size_t>(i)].port); }

  TestCa ca_;
  LoopbackHttpServer http_;
  std::unique_ptr<ScriptedHttpsServer> echo_a_, echo_b_, probe_;
  std::vector<ProxyServer> nodes_;
  TempDir home_;
  TempDir dir_;
  TempDir tree_;
  // Needs dir_ to be constructed already and so must stay below it.
  std::string endpoints_ = dir_.path() + "/endpoints.json";
  std::string output_;
};

// A null upstream means the node is dialled directly, and an empty expected address means there is
// nothing to compare the exit with.
json::Object test_node(const json::Value& node, const json::Value& upstream, const std::string& expected) {
  return json::Object{{"op", "test_node"}, {"node", node}, {"upstream", upstream}, {"expected", expected}};
}

TEST_F(NodeChecks, ANodeIsJudgedAgainstItsExpectedExitAndAFailureNamesHowItWasReached) {
  // A port that nothing is expected to listen on stands for a node that cannot be reached.
  std::uint16_t closed = free_port();
  auto answers = session({line(test_node(node(0), nullptr, "8.8.1.1")), line(test_node(node(0), nullptr, "8.8.9.9")),
                          line(test_node(node(0), nullptr, "1.2.3")), line(test_node(socks(closed), nullptr, "")),
                          line(test_node(socks(closed), node(1), ""))});
  // Index 2 is left out of the table: its malformed expected address is refused, so it has no
  // result to read. A wrong exit still has the connection "ok", as the two verdicts are separate.
  struct Expect {
    std::size_t answer;
    const char* connection;
    const char* exit;
    const char* detail;
    const char* via;
  } expected[] = {
      {0, "ok", "match", "出口与预期一致", "direct"},
      {1, "ok", "mismatch", "出口与预期不一致，请检查链路配置", "direct"},
      {3, "failed", "unknown", "测试失败：检查服务器、端口、账号密码及上游可达性。当前为直接连接；需要前置网络时请选择上游节点。", "direct"},
      {4, "failed", "unknown", "测试失败：检查服务器、端口、账号密码及上游可达性。当前通过所选上游测试。", "upstream"},
  };
  for (const Expect& e : expected) {
    const json::Value& result = value_of(answers[e.answer]);
    EXPECT_EQ(*result.get("connection"), json::Value(e.connection)) << e.answer << " " << line(result);
    EXPECT_EQ(*result.get("exit"), json::Value(e.exit)) << e.answer << " " << line(result);
    EXPECT_EQ(*result.get("detail"), json::Value(e.detail)) << e.answer << " " << line(result);
    EXPECT_EQ(*result.get("via"), json::Value(e.via)) << e.answer;
  }
  EXPECT_EQ(*value_of(answers[0]).get("ip"), json::Value("8.8.1.1"));
  EXPECT_EQ(answers[2], parsed(R"({"ok":false,"code":"action_refused",
                                   "error":"'1.2.3' does not appear to be an IPv4 or IPv6 address"})"));
  // The session has ended by now, so any process still carrying this data folder in its
  // environment would be one the tool had started and left behind.
  EXPECT_EQ(processes_with("TARVEL_HOME=" + home_.path()), std::vector<int>{});
}

TEST_F(NodeChecks, AChainIsCheckedHopByHopAndOnlyTheLastHopCarriesTheExpectedExit) {
  json::Object nodes{{"A", node(0)}, {"B", node(1)}, {"C", node(2)}};
  auto chain = [&](const json::Array& names, const std::string& expected) {
    return line(json::Object{{"op", "test_chain"}, {"nodes", nodes}, {"chain", names}, {"expected", expected}});
  };
  // The second chain has nine names and repeats them as well, yet the message is about the count,
  // so the length is judged before duplicates. The third is short enough and fails on its second
  // "A".
  auto answers = session({chain({"A", "B", "C"}, "8.8.1.3"), chain({"A", "B", "C", "A", "B", "C", "A", "B", "C"}, ""),
                          chain({"A", "B", "A"}, "")});
  const json::Value& result = value_of(answers[0]);
  ASSERT_TRUE(result.get("hops") != nullptr) << line(result);
  const json::Array& hops = result.get("hops")->as_array();
  ASSERT_EQ(hops.size(), 3u) << line(result);
  const char* names[] = {"A", "B", "C"};
  const char* ips[] = {"8.8.1.1", "8.8.1.2", "8.8.1.3"};
  // Hop i leaves through node i after passing the ones before it, so each shows its own address.
  // Indexes in the result start at 1, and hops before the last have no expected address and the
  // verdict "unconfigured".
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(*hops[i].get("name"), json::Value(names[i]));
    EXPECT_EQ(*hops[i].get("index"), json::Value(static_cast<std::uint64_t>(i + 1)));
    EXPECT_EQ(*hops[i].get("connection"), json::Value("ok")) << line(hops[i]);
    EXPECT_EQ(*hops[i].get("ip"), json::Value(ips[i])) << line(hops[i]);
    EXPECT_TRUE(hops[i].get("segment_latency") != nullptr && hops[i].get("segment_latency")->is_integer()) << line(hops[i]);
    EXPECT_EQ(*hops[i].get("expected"), json::Value(i == 2 ? "8.8.1.3" : "")) << line(hops[i]);
    EXPECT_EQ(*hops[i].get("exit"), json::Value(i == 2 ? "match" : "unconfigured")) << line(hops[i]);
  }
  EXPECT_EQ(*result.get("exit"), json::Value("match"));
  EXPECT_EQ(result.get("name"), nullptr);
  EXPECT_EQ(answers[1], parsed(R"({"ok":false,"code":"action_refused","error":"请选择 1 到 8 个链路节点。"})"));
  EXPECT_EQ(answers[2], parsed(R"({"ok":false,"code":"action_refused","error":"链路节点重复或已被移除。"})"));
  EXPECT_EQ(processes_with("TARVEL_HOME=" + home_.path()), std::vector<int>{});
}

TEST_F(NodeChecks, ASegmentWhoseCoreIsRefusedBecomesAFailedHopAndTheNextSegmentStillRuns) {
  // Every helper start runs the staged probe but the third (the configuration helper, then
  // one per segment), which refuses its listen command.
  fs::create_directories(fs::path(tree_.path()) / "bin");
  fs::create_directories(fs::path(tree_.path()) / "core");
  fs::path probe = fs::path(tree_.path()) / "bin" / "tarvel-probe-linux-amd64";
  // The script adds a line to a file in the data folder at each start and counts them. Start 1 is
  // the configuration helper and starts 2, 3 and 4 are hops A, B and C, so the refusal falls on B.
  // After refusing, it reads on until its input closes; at the other starts it turns into the
  // staged probe.
  std::ofstream(probe) << "#!/bin/sh\ncount=\"$TARVEL_HOME/starts\"\necho x >> \"$count\"\n"
                       << "if [ \"$(wc -l < \"$count\")\" -eq 3 ]; then\n"
                       << "  read l; echo '{\"kind\":\"error\",\"detail\":\"临时核心被拒绝\"}'; while read l; do :; done; exit 0\n"
                       << "fi\nexec " << TARVEL_STAGE_DIR << "/bin/tarvel-probe-linux-amd64 \"$@\"\n";
  fs::permissions(probe, fs::perms::owner_all);
  // A copy: the chain test takes a linked core for a missing one.
  fs::copy_file(core_program(), fs::path(tree_.path()) / "core" / "mihomo");
  json::Object nodes{{"A", node(0)}, {"B", node(1)}, {"C", node(2)}};
  auto answers = session(
      {line(json::Object{{"op", "test_chain"}, {"nodes", nodes}, {"chain", json::Array{"A", "B", "C"}}, {"expected", ""}})},
      {"--app-dir", tree_.path()});
  const json::Value& result = value_of(answers[0]);
  ASSERT_TRUE(result.get("hops") != nullptr) << line(result);
  const json::Array& hops = result.get("hops")->as_array();
  ASSERT_EQ(hops.size(), 3u) << line(result);
  // The text is compared only up to checked_at, whose value differs from run to run. This also
  // fixes the order of the members before it.
  EXPECT_EQ(line(hops[1]).substr(0, line(hops[1]).find(",\"checked_at\"")),
            R"({"name":"B","index":2,"connection":"failed","latency":null,"ip":"","exit":"unknown","expected":"",)"
            R"("detail":"临时核心被拒绝")");
  EXPECT_EQ(hops[1].get("segment_latency"), nullptr);
  ASSERT_TRUE(hops[0].get("latency")->is_integer() && hops[2].get("latency")->is_integer()) << line(result);
  std::int64_t first = static_cast<std::int64_t>(hops[0].get("latency")->as_u64());
  std::int64_t third = static_cast<std::int64_t>(hops[2].get("latency")->as_u64());
  EXPECT_EQ(*hops[2].get("segment_from"), json::Value(2));
  // The failed second hop has no latency, so the third is measured against the first: 30 ms and 45
  // ms give 15. Where the later hop was no slower, the result is 0 and not a negative number.
  EXPECT_EQ(*hops[2].get("segment_latency"), json::Value(third > first ? third - first : 0));
  // The last hop decides the overall result, so a failure in the middle leaves it "ok".
  EXPECT_EQ(*result.get("connection"), json::Value("ok"));
  EXPECT_EQ(*result.get("ip"), json::Value("8.8.1.3"));
}

TEST_F(NodeChecks, ARouteTheCoreDoesNotServeIsCheckedThroughATemporaryCore) {
  auto route_check = [&](const std::string& expected) {
    json::Value settings = json::Object{
        {"nodes", json::Object{{"A", node(0)}}},
        {"routes", json::Array{json::Object{{"name", "R"}, {"mode", "自定义链路"}, {"chain", json::Array{"A"}},
                                            {"entry", "A"}, {"exit", "A"}, {"port", free_port()}, {"expected", expected}}}}};
    // The empty serves list says that no running core carries the route, which brings the
    // temporary core into play.
    return line(json::Object{{"op", "check_route"}, {"settings", settings}, {"index", 0}, {"serves", json::Array{}}});
  };
  // The second expected address is incomplete. Unlike test_node, which refuses such input, the
  // route check answers with ok and a record that says it failed.
  auto answers = session({route_check("8.8.1.1"), route_check("10.0.0")});
  const json::Value& record = value_of(answers[0]);
  std::vector<std::string> keys;
  for (const auto& member : record.as_object().members()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"checked_at", "connection", "exit", "ip", "latency", "detail", "expected",
                                            "exit_request_ms"}));
  EXPECT_EQ(*record.get("connection"), json::Value("ok")) << line(record);
  EXPECT_EQ(*record.get("exit"), json::Value("match")) << line(record);
  EXPECT_TRUE(record.get("latency")->is_integer()) << line(record);

  const json::Value& failed = value_of(answers[1]);
  std::vector<std::string> failed_keys;
  for (const auto& member : failed.as_object().members()) failed_keys.push_back(member.key);
  // A failed record ends at detail, without the expected and exit_request_ms members that a
  // successful one has.
  EXPECT_EQ(failed_keys, (std::vector<std::string>{"checked_at", "connection", "exit", "ip", "latency", "detail"}));
  EXPECT_EQ(*failed.get("connection"), json::Value("failed"));
  EXPECT_EQ(*failed.get("detail"), json::Value("链路检测失败，请检查节点和内核后重试。"));
  // The record carries a general sentence only; the kind of failure is found in the tool's output.
  EXPECT_NE(output_.find("exception check.route connection_failed\n"), std::string::npos) << output_;
}

TEST_F(NodeChecks, DirectIpReportAsksTheFirstEchoServiceWithoutAProxy) {
  auto answers = session({R"({"op":"direct_ip_report"})"});
  const json::Value& report = value_of(answers[0]);
  EXPECT_EQ(*report.get("ok"), json::Value(true)) << line(report);
  EXPECT_EQ(*report.get("service"), json::Value("127.0.0.5"));
  EXPECT_TRUE(report.get("latency")->is_integer());
}

TEST_F(NodeChecks, AListenCoreIsHeldUntilReleasedAndAHelperThatNeverAnswersIsEndedAfterFifteenSeconds) {
  std::uint16_t port = free_port();
  // The listener's port must be the one named in the command, as both describe the same listening
  // core.
  json::Value config = json::Object{{"proxies", json::Array{}}, {"rules", json::Array{"MATCH,DIRECT"}},
                                    {"listeners", json::Array{json::Object{{"name", "l"}, {"type", "mixed"},
                                                                           {"listen", "127.0.0.1"}, {"port", port}}}}};
  // The first release ends the held core; the second finds nothing held and has to fail.
  auto held = session({line(json::Object{{"op", "start_listen_core"}, {"config", config}, {"port", port}}),
                       R"({"op":"release_listen_core"})", R"({"op":"release_listen_core"})"});
  EXPECT_TRUE(value_of(held[0]).get("probe_pid")->is_u64()) << line(held[0]);
  EXPECT_EQ(held[1], parsed(R"({"ok":true,"value":null})"));
  EXPECT_EQ(*held[2].get("ok"), json::Value(false));

  // A helper that reads its commands and never answers; it notes its process id.
  fs::create_directories(fs::path(tree_.path()) / "bin");
  fs::create_directories(fs::path(tree_.path()) / "core");
  fs::path probe = fs::path(tree_.path()) / "bin" / "tarvel-probe-linux-amd64";
  std::ofstream(probe) << "#!/bin/sh\necho $$ > \"$TARVEL_HOME/wrapper.pid\"\nwhile read l; do :; done\n";
  fs::permissions(probe, fs::perms::owner_all);
  fs::create_symlink(core_program(), fs::path(tree_.path()) / "core" / "mihomo");
  // A listener that never answers keeps the session busy for a while after the failure.
  auto silent = sys::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  std::string input = line(json::Object{{"op", "start_listen_core"}, {"config", config}, {"port", port}}) + "\n" +
                      fmt::format(R"({{"op":"probe_generate_204","port":{},"timeout":4}})", silent->port()) + "\n";
  auto started = std::chrono::steady_clock::now();
  // Started by hand and not through session(), which returns only after the tool has ended; the
  // checks below must be made while it runs.
  auto tool = ChildProcess::start({"env", "TARVEL_TEST_ENDPOINTS=" + endpoints_, "TARVEL_HOME=" + home_.path(),
                                   std::string(TARVEL_TOOLS_DIR) + "/tarvel-checks", "session", "--app-dir", tree_.path()},
                                  input, Streams::output_and_error);
  ASSERT_TRUE(tool) << tool.error();
  const std::string refused = R"({"ok":false,"code":"action_refused","error":"临时测试内核未能启动，请检查内核或本机端口。"})";
  ASSERT_TRUE(tool->wait_for_output(refused, 25s)) << tool->output();
  auto took = std::chrono::steady_clock::now() - started;
  std::ifstream pid_file(home_.path() + "/wrapper.pid");
  int pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  // A process that has ended but has not been waited for keeps its /proc entry, so this asks for
  // the helper to be collected as well as stopped.
  EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", pid))) << "the helper is still there";
  EXPECT_TRUE(tool->running()) << "the check should have come before the session's end";
  // The time includes starting the tool, hence a margin of a second on either side of the fifteen.
  EXPECT_GT(took, 14s);
  EXPECT_LT(took, 16s);
  // The handle ends the session, still on its silent probe.
}

TEST_F(NodeChecks, AListenCoreWaitsForItsOwnAnswerAndFailsWithTheHelpersDetail) {
  // Each helper reads the listen command, takes its id and answers with its lines.
  const std::string take_id = R"sh(read l; id=$(printf '%s' "$l" | sed 's/.*"id": *"\([^"]*\)".*/\1/'); )sh";
  struct Case {
    const char* what;
    std::string answers;
    json::Value reply;  // null: started
  } cases[] = {
      {"others' answers are passed over",
       R"(echo '{"kind":"error","id":"other","detail":"别人的"}'; echo '{"kind":"ready","id":"other"}'; echo "{\"kind\":\"ready\",\"id\":\"$id\"}")",
       json::Value()},
      {"done counts as ready", R"(echo "{\"kind\":\"done\",\"id\":\"$id\"}")", json::Value()},
      {"an error without an id", R"(echo '{"kind":"error","detail":"端口被占用"}')",
       parsed(R"({"ok":false,"code":"action_refused","error":"端口被占用"})")},
      {"an error with an empty id", R"(echo '{"kind":"error","id":"","detail":"空"}')",
       parsed(R"({"ok":false,"code":"action_refused","error":"空"})")},
      {"a detail that is no text", R"(echo "{\"kind\":\"error\",\"id\":\"$id\",\"detail\":{\"b\":[1,\"é\"]}}")",
       parsed(R"({"ok":false,"code":"action_refused","error":"{\"b\": [1, \"\\u00e9\"]}"})")},
      {"an empty detail", R"(echo "{\"kind\":\"error\",\"id\":\"$id\",\"detail\":\"\"}")",
       parsed(R"({"ok":false,"code":"action_refused","error":"测速服务启动临时测试内核失败。"})")},
      {"the helper ends", "exit 0", parsed(R"({"ok":false,"code":"action_refused","error":"测速服务已退出，请重新测速。"})")},
  };
  std::uint16_t port = free_port();
  std::string start = line(json::Object{{"op", "start_listen_core"}, {"config", json::Object{}}, {"port", port}});
  for (const Case& c : cases) {
    TempDir tree;
    fs::create_directories(fs::path(tree.path()) / "bin");
    fs::create_directories(fs::path(tree.path()) / "core");
    fs::path probe = fs::path(tree.path()) / "bin" / "tarvel-probe-linux-amd64";
    // After its answers the helper goes on reading until its input closes, so a started core stays
    // up for the release command. In the last case exit 0 comes before that loop, and the helper
    // is gone without an answer.
    std::ofstream(probe) << "#!/bin/sh\n" << take_id << c.answers << "\nwhile read l; do :; done\n";
    fs::permissions(probe, fs::perms::owner_all);
    fs::create_symlink(core_program(), fs::path(tree.path()) / "core" / "mihomo");
    auto started = std::chrono::steady_clock::now();
    auto answers = session({start, R"({"op":"release_listen_core"})"}, {"--app-dir", tree.path()});
    // Well below the fifteen seconds granted to a silent helper, so the outcome must come from the
    // helper's answer or exit and not from running out of time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.what;
    // For a started core the release must succeed as well. For a refused one just the first answer
    // is compared.
    if (c.reply.is_null()) {
      EXPECT_TRUE(value_of(answers[0]).get("probe_pid") != nullptr) << c.what;
      EXPECT_EQ(answers[1], parsed(R"({"ok":true,"value":null})")) << c.what;
    } else {
      EXPECT_EQ(answers[0], c.reply) << c.what << " " << line(answers[0]);
    }
  }
  // Without a core, then without a helper, nothing is started.
  TempDir bare;
  // The core folder is empty and there is no bin folder, yet the message names the core, so the
  // core is looked for first. With the core linked in, the same command reports the absent helper.
  fs::create_directories(fs::path(bare.path()) / "core");
  auto answers = session({start}, {"--app-dir", bare.path()});
  EXPECT_EQ(answers[0], parsed(R"({"ok":false,"code":"action_refused","error":"缺少当前平台的 Mihomo 内核。"})"));
  fs::create_symlink(core_program(), fs::path(bare.path()) / "core" / "mihomo");
  answers = session({start}, {"--app-dir", bare.path()});
  EXPECT_EQ(answers[0], parsed(R"({"ok":false,"code":"action_refused","error":"缺少测速组件，无法启动临时测试内核。"})"));
}

// tarvel-api over the staged tree with the real slot named: `tool_args` after the program,
// the settings in a fresh data folder; the lines it wrote.
std::vector<json::Value> api_lines(const std::string& endpoints, const std::vector<std::string>& tool_args,
                                   const json::Value& settings, const std::string& input = {}) {
  // A new folder for each call, so settings and state from one run do not reach the next.
  TempDir home;
  std::string data = home.path() + "/data";
  fs::create_directories(data);
  std::ofstream(data + "/settings.json") << line(settings);
  // HOME is pointed at the new folder and XDG_CONFIG_HOME removed, so programs that find their
  // configuration through either do not reach that of the user running the tests.
  std::vector<std::string> argv{"env", "-u", "XDG_CONFIG_HOME", "TARVEL_TEST_ENDPOINTS=" + endpoints,
                                "TARVEL_HOME=" + data, "HOME=" + home.path(), std::string(TARVEL_TOOLS_DIR) + "/tarvel-api"};
  argv.insert(argv.end(), tool_args.begin(), tool_args.end());
  RunResult run = run_command(argv, input, 120s, Streams::output_and_error);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  std::vector<json::Value> lines;
  std::istringstream text(run.output);
  for (std::string one; std::getline(text, one);) {
    // Both streams are read, so log lines are mixed in. Lines that do not open with a brace or do
    // not parse are dropped, and indexes count the JSON lines only.
    if (!one.starts_with("{")) continue;
    if (auto value = json::parse_json_text(one)) lines.push_back(*value);
  }
  return lines;
}

TEST_F(NodeChecks, TheApplicationsNodeTestRunsTheRealCheckWhenItsSlotIsNamed) {
  json::Object form = node(0).as_object();
  form.set("original", "");
  // After the options come pairs of an action and its payload, so the three tests run as steps of
  // one program start.
  std::vector<std::string> args{"steps", "--app-dir", TARVEL_STAGE_DIR, "--real-slot", "node_checks"};
  for (const char* expected : {"8.8.1.1", "8.8.9.9", "1.2.3"}) {
    json::Object payload = form;
    payload.set("expected", expected);
    args.insert(args.end(), {"test_node", line(json::Value(payload))});
  }
  auto lines = api_lines(endpoints_, args, parsed(R"({"nodes": {}, "routes": []})"));
  std::vector<json::Value> replies;
  for (const json::Value& l : lines) {
    // Only lines with a step member are replies to the steps; other JSON lines are passed over so
    // that replies[i] matches the i-th payload.
    if (l.get("step") != nullptr) replies.push_back(*l.get("reply"));
  }
  ASSERT_EQ(replies.size(), 3u);
  struct Expect {
    const char* exit;
    const char* detail;
  } expected[] = {{"match", "出口与预期一致"}, {"mismatch", "出口与预期不一致，请检查链路配置"}};
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(*replies[i].get("ok"), json::Value(true)) << line(replies[i]);
    const json::Value& result = *replies[i].get("value");
    EXPECT_EQ(*result.get("connection"), json::Value("ok")) << line(result);
    EXPECT_EQ(*result.get("exit"), json::Value(expected[i].exit)) << line(result);
    EXPECT_EQ(*result.get("detail"), json::Value(expected[i].detail)) << line(result);
    EXPECT_EQ(*result.get("via"), json::Value("direct"));
  }
  EXPECT_EQ(*replies[2].get("ok"), json::Value(false));
  EXPECT_EQ(*replies[2].get("error"), json::Value("'1.2.3' does not appear to be an IPv4 or IPv6 address"));
}

TEST_F(NodeChecks, TheHealthRunChecksARouteOfTheRunningCoreThroughItsListenerAndController) {
  json::Value settings = json::Object{
      {"nodes", json::Object{{"A", node(0)}}},
      {"routes", json::Array{json::Object{{"name", "R"}, {"mode", "自定义链路"}, {"chain", json::Array{"A"}},
                                          {"entry", "A"}, {"exit", "A"}, {"port", free_port()}, {"expected", "8.8.1.1"}}}},
      {"system_proxy_enabled", true},
      {"system_proxy_route", "R"},
      {"single_route", true}};
  // The order matters: the core must be running before the check, the state is asked for after it
  // so that it shows the new record, and the core is stopped last.
  std::string input;
  for (const char* request : {R"({"op": "start_core"})", R"({"action": "check", "payload": {}})", R"({"state": true})",
                              R"({"op": "stop_core"})"}) {
    input += std::string(request) + "\n";
  }
  auto lines = api_lines(endpoints_,
                         {"drive", "--real-engine", "--real-slot", "check_route", "--app-dir", TARVEL_STAGE_DIR}, settings,
                         input);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], parsed(R"({"ok": true})")) << line(lines[0]);
  EXPECT_EQ(lines[1], parsed(R"({"ok": true})")) << line(lines[1]);
  const json::Value* health = lines[2].get("route_health");
  // The record is filed under the route's name, "R". Checked with an assertion because the lines
  // below dereference it.
  ASSERT_TRUE(health != nullptr && health->get("R") != nullptr) << line(lines[2]);
  const json::Value& record = *health->get("R");
  EXPECT_EQ(*record.get("connection"), json::Value("ok")) << line(record);
  EXPECT_TRUE(record.get("latency")->is_integer()) << line(record);
  // The running core's own rules decide where a loopback echo host leaves; an exit was found.
  EXPECT_TRUE(record.get("ip")->is_string()) << line(record);
  EXPECT_EQ(*record.get("expected"), json::Value("8.8.1.1")) << line(record);
}

}  // namespace
}  // namespace tarvel::testing
