// Latency jobs through tarvel-checks session for real: the staged probe and stand-in core,
// microsocks nodes and a loopback /generate_204 server as the delay target.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/sys/process.h"
#include "common/sys/socket.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/loopback_http_server.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

json::Value socks(std::uint16_t port) {
  return json::Object{{"type", "socks5"}, {"server", "127.0.0.1"}, {"port", port}};
}

// For literals only: text that does not parse would be dereferenced unchecked.
json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

std::string line(const json::Object& command) { return json::compact_json(json::Value(command), {}); }

// `nodes` describes the nodes and `names` lists those to be measured. The object is returned
// before it becomes text, so a test can add members such as cancel_after_ms.
json::Object job(const json::Object& nodes, const json::Array& names, const std::string& id) {
  return json::Object{{"op", "run_latency_job"}, {"nodes", nodes}, {"names", names}, {"id", id}};
}

struct Session {
  std::vector<json::Value> answers;
  std::string output;
};

class LatencySession : public ::testing::Test {
 protected:
  // Points the delay target at the loopback server, so its hit counter shows how many measurements
  // got through.
  void SetUp() override {
    std::ofstream(endpoints_) << R"({"delay_target": ")" << http_.url("/generate_204") << R"("})";
  }

  // The answers to `commands`, in order, and everything the tool wrote.
  Session session(const std::vector<std::string>& commands, const std::vector<std::string>& extra = {}) {
    // All commands of one call go to a single tool process, which is why a later job can find the
    // probe an earlier one started. A second call starts a new process.
    std::string input;
    for (const auto& c : commands) input += c + "\n";
    std::vector<std::string> argv{"env", "TARVEL_TEST_ENDPOINTS=" + endpoints_, "TARVEL_HOME=" + home_.path(),
                                  std::string(TARVEL_TOOLS_DIR) + "/tarvel-checks", "session"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunResult run = run_command(argv, input, std::chrono::seconds(120));
    EXPECT_EQ(run.exit_code, 0) << run.output;
    Session out{{}, run.output};
    std::istringstream lines(run.output);
    for (std::string text; std::getline(lines, text);) {
      // Event lines share the output with the answers; they are skipped here but stay in `output`
      // for the tests.
      if (!text.starts_with("{\"ok\"")) continue;
      auto value = json::parse_json_text(text);
      EXPECT_TRUE(value) << text;
      if (value) out.answers.push_back(*value);
    }
    EXPECT_EQ(out.answers.size(), commands.size()) << run.output;
    // After a wrong count this pads with default values, so reading an answer by index stays
    // within bounds.
    out.answers.resize(commands.size());
    return out;
  }

  // A staged tree whose probe is the given shell script.
  std::string tree_with_probe(const std::string& script) {
    fs::create_directories(fs::path(tree_.path()) / "bin");
    fs::create_directories(fs::path(tree_.path()) / "core");
    fs::path probe = fs::path(tree_.path()) / "bin" / "tarvel-probe-linux-amd64";
    std::ofstream(probe) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(probe, fs::perms::owner_all);
    // Throws when the link already exists, so a test that builds a second tree must clear the
    // directory first.
    fs::create_symlink(core_program(), fs::path(tree_.path()) / "core" / "mihomo");
    return tree_.path();
  }

  LoopbackHttpServer http_;
  TempDir home_;
  TempDir dir_;
  TempDir tree_;
  std::string endpoints_ = dir_.path() + "/endpoints.json";
};

// The returned reference points into `answer`, or to a shared null, so the answer must be kept
// alive. "ok" is dereferenced directly and has to be present.
const json::Value& value_of(const json::Value& answer) {
  static const json::Value null;
  EXPECT_EQ(*answer.get("ok"), json::Value(true)) << json::compact_json(answer, {});
  const json::Value* value = answer.get("value");
  return value == nullptr ? null : *value;
}

json::Value sent(std::initializer_list<const char*> ops) {
  json::Array out;
  for (const char* op : ops) out.emplace_back(op);
  return out;
}

TEST_F(LatencySession, ProbeIsReusedAndInitialisedOnlyWhenTheNodesChange) {
  auto node = start_microsocks();
  ASSERT_TRUE(node) << node.error();
  // Nothing is expected to listen on this port, so B fails to connect while A works, and one job
  // covers both outcomes.
  std::uint16_t closed = free_port();
  json::Object nodes{{"A", socks(node->port)}, {"B", socks(closed)}};
  json::Array names{"A", "B"};
  // `bookkeeping` changes only things that must not restart the core: the private "_tarvel" record
  // and the chain through dialer-proxy. `moved` builds on it and changes a real setting.
  json::Object bookkeeping = nodes;
  bookkeeping.find("B")->as_object().set("_tarvel", json::Object{{"measured_latency", 5}});
  bookkeeping.find("B")->as_object().set("dialer-proxy", "A");
  json::Object moved = bookkeeping;
  // Any other valid port will do: 40000 becomes 40001, and 65535, the highest port, wraps to 1.
  moved.find("B")->as_object().set("port", closed == 65535 ? 1 : closed + 1);

  // The kill command sits between the fourth and fifth job, so its answer has index 4 and the
  // table below goes from 3 to 5.
  auto s = session({line(job(nodes, names, "j1")), line(job(nodes, names, "j2")), line(job(bookkeeping, names, "j3")),
                    line(job(moved, names, "j4")), R"({"op":"kill_latency_probe"})", line(job(moved, names, "j5"))});

  const json::Value& first = value_of(s.answers[0]);
  EXPECT_EQ(*first.get("result"), json::Value("ok"));
  const json::Value& a = *first.get("results")->get("A");
  EXPECT_EQ(*a.get("connection"), json::Value("ok"));
  EXPECT_TRUE(a.get("latency")->is_integer());
  EXPECT_TRUE(a.get("detail")->as_string().starts_with("统一延迟 · ")) << a.get("detail")->as_string();
  EXPECT_EQ(*first.get("results")->get("B")->get("connection"), json::Value("failed"));
  // The first job has to set up the core before it can test. Jobs with the same settings are
  // expected to send only "test".
  EXPECT_EQ(*first.get("sent"), sent({"init", "test"}));
  EXPECT_NE(s.output.find("exception check.latency connection_failed\n"), std::string::npos) << s.output;

  const json::Value pid = *first.get("probe_pid");
  ASSERT_TRUE(pid.is_u64());
  struct Expect {
    std::size_t answer;
    json::Value sent;
    bool same_pid;
  } expected[] = {
      {1, sent({"test"}), true},          // the same nodes
      {2, sent({"test"}), true},          // only bookkeeping and the chain changed
      {3, sent({"init", "test"}), true},  // a port changed: the same process, a new core
      {5, sent({"init", "test"}), false}, // the process was killed
  };
  for (const Expect& e : expected) {
    const json::Value& v = value_of(s.answers[e.answer]);
    EXPECT_EQ(*v.get("result"), json::Value("ok")) << e.answer;
    EXPECT_EQ(*v.get("sent"), e.sent) << e.answer;
    // Compares whether the process id equals that of the first job, so the row after the kill
    // requires a different one.
    EXPECT_EQ(*v.get("probe_pid") == pid, e.same_pid) << e.answer;
    EXPECT_EQ(*v.get("results")->get("A")->get("connection"), json::Value("ok")) << e.answer;
  }
  EXPECT_EQ(s.answers[4], parsed(R"({"ok":true,"value":null})"));
  // Five jobs with one working node each make five hits. B never gets through, and setting up the
  // core must not fetch the target itself.
  EXPECT_EQ(http_.hits("/generate_204"), 5);
}

// Aliases follow the byte order of the names, not the order given: "C" is 0x43, "a" 0x61 and "b"
// 0x62, so they become node-0, node-1 and node-2. The private record and dialer-proxy are dropped,
// and the old name gives way to the alias.
TEST_F(LatencySession, ProxiesAreAliasedByTheBytesOfTheNames) {
  json::Object nodes{{"b", json::Object{{"type", "socks5"}, {"dialer-proxy", "a"}, {"_tarvel", json::Object{}}}},
                     {"a", json::Object{{"type", "http"}, {"name", "old"}}},
                     {"C", json::Object{{"type", "ss"}}}};
  auto s = session({line(json::Object{{"op", "build_probe_proxies"}, {"nodes", nodes}}),
                    line(json::Object{{"op", "build_probe_proxies"}, {"nodes", json::Object{{"x", 1}}}})});
  EXPECT_EQ(value_of(s.answers[0]), parsed(R"([[{"type":"ss","name":"node-0"},{"type":"http","name":"node-1"},
                                              {"type":"socks5","name":"node-2"}],
                                             {"C":"node-0","a":"node-1","b":"node-2"}])"));
  // A node that is a number instead of an object is answered with an error; session() has also
  // checked that the tool still exits with 0.
  EXPECT_EQ(*s.answers[1].get("code"), json::Value("internal_error"));
}

// The listener never accepts or replies, so the SOCKS greeting stays unanswered and the nodes
// would hang until the test's own time limit.
TEST_F(LatencySession, CancelEndsAHangingTestWellBeforeItsDeadline) {
  // Connections complete in the listen queue and are never read.
  auto silent = sys::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  json::Object nodes;
  json::Array names;
  for (int i = 0; i < 40; ++i) {
    nodes.set(fmt::format("n{}", i), socks(silent->port()));
    names.emplace_back(fmt::format("n{}", i));
  }
  json::Object command = job(nodes, names, "c1");
  // Cancels one second into the run, while the nodes are still waiting.
  command.set("cancel_after_ms", 1000);
  auto started = std::chrono::steady_clock::now();
  auto s = session({line(command)});
  auto took = std::chrono::steady_clock::now() - started;
  const json::Value& v = value_of(s.answers[0]);
  // A cancelled job still ends as "ok". Its results are empty, so the unfinished nodes are not
  // reported as failed.
  EXPECT_EQ(*v.get("result"), json::Value("ok"));
  EXPECT_EQ(*v.get("sent"), sent({"init", "test", "cancel"}));
  EXPECT_EQ(*v.get("results"), json::Value(json::Object{}));
  // Covers the whole session, including the start of the tool, the probe and the core, which is
  // why the bound is far above the one second.
  EXPECT_LT(took, 15s);
}

// An error ends the job even when its id belongs to another job, and a line that is not JSON
// before it is skipped. A detail that is not text is reported as JSON with non-ASCII characters
// escaped. An unterminated last line still counts before the exit is noticed.
TEST_F(LatencySession, ProbeFailuresEndTheJobAndTheProbe) {
  // Each probe reads the init line, then answers with its lines.
  struct Case {
    const char* name;
    std::string script;
    json::Value result;
  } cases[] = {
      {"never ready", "while read l; do :; done", parsed(R"({"code":"action_refused","error":"测速内核启动超时。"})")},
      {"error of another job",
       R"(read l; echo 'not json'; echo '{"kind":"error","id":"other","detail":"测速内核启动失败，请检查节点配置与内核文件"}'; while read l; do :; done)",
       parsed(R"({"code":"action_refused","error":"测速内核启动失败，请检查节点配置与内核文件"})")},
      {"error without detail", R"(read l; echo '{"kind":"error","id":"f1"}'; while read l; do :; done)",
       parsed(R"({"code":"internal_error","error":"probe error without detail"})")},
      {"detail that is no text", R"(read l; echo '{"kind":"error","detail":{"b":[1, "é"]}}'; while read l; do :; done)",
       parsed(R"({"code":"action_refused","error":"{\"b\": [1, \"\\u00e9\"]}"})")},
      {"exits", "read l; exit 0", parsed(R"({"code":"action_refused","error":"测速服务已退出，请重新测速。"})")},
      {"last line without its line feed", R"(read l; printf '{"kind":"error","detail":"最后一行"}'; exit 0)",
       parsed(R"({"code":"action_refused","error":"最后一行"})")},
  };
  for (const Case& c : cases) {
    // Each case needs a new tree because the core link may not exist yet. The directory itself
    // goes too, and tree_with_probe() creates it again.
    fs::remove_all(tree_.path());
    std::string tree = tree_with_probe(c.script);
    auto started = std::chrono::steady_clock::now();
    // The node on port 1 is never dialled: each case ends while the probe is being initialised, as
    // the lone "init" below confirms.
    auto s = session({line(job(json::Object{{"A", socks(1)}}, json::Array{"A"}, "f1"))}, {"--app-dir", tree});
    auto took = std::chrono::steady_clock::now() - started;
    const json::Value& v = value_of(s.answers[0]);
    EXPECT_EQ(*v.get("result"), c.result) << c.name;
    EXPECT_EQ(*v.get("sent"), sent({"init"})) << c.name;
    // The process id is reported even though the job failed. It has to be an ASSERT because the
    // next line reads it as a number.
    ASSERT_TRUE(v.get("probe_pid")->is_u64()) << c.name;
    EXPECT_FALSE(sys::process_alive(static_cast<std::uint32_t>(v.get("probe_pid")->as_u64()))) << c.name;
    // Only this case waits out the start limit. The window from 9 to 12 seconds fails both a limit
    // that is cut short and one that runs on, with room for starting the tool.
    if (std::string(c.name) == "never ready") {
      EXPECT_GT(took, 9s);
      EXPECT_LT(took, 12s);
    }
  }
}

}  // namespace
}  // namespace tarvel::testing
