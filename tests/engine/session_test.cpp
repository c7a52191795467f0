// tools/tarvel-engine driven as a check would: the configuration client against the real
// probe (wrapped to count its starts and lines) and against fake probes, the controller
// client against a scripted server and against the stand-in core with microsocks nodes.
#include <gtest/gtest.h>

#include <chrono>
#include <signal.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/sys/process.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/loopback_http_server.h"
#include "tests/helpers/scripted_http_server.h"
#include "tests/engine/engine_session.h"

namespace tarvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int count_lines(const fs::path& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Runs the real probe, logging each start and each request line beside the app folder.
std::string wrapper_probe(const AppFolder& app) {
  // The script logs a line before passing it on, so a request is already counted when its answer
  // arrives. The real probe inherits standard output and answers the engine directly; the wrapper
  // sees requests only.
  return fmt::format(R"(#!{}
import subprocess, sys
with open("{}", "a") as f:
    f.write("start\n")
probe = subprocess.Popen(["{}"], stdin=subprocess.PIPE)
for line in sys.stdin:
    with open("{}", "a") as f:
        f.write(line)
    probe.stdin.write(line.encode())
    probe.stdin.flush()
)",
                     TARVEL_PYTHON, app.file("starts").string(), kRealProbe, app.file("lines").string());
}

// Answers each line with the Python expression `answer` over the request `r` (None: silence).
std::string fake_probe(std::string_view answer, bool exit_at_every_line = false) {
  // The expression is passed as a format argument, so its braces are copied as they are. With
  // `exit_at_every_line` the script leaves before it parses the request, and the answer is not
  // evaluated.
  return fmt::format(R"(#!{}
import json, sys
for line in sys.stdin:
    {}
    r = json.loads(line)
    a = {}
    if a is not None:
        sys.stdout.write(a + "\n")
        sys.stdout.flush()
)",
                     TARVEL_PYTHON, exit_at_every_line ? "sys.exit(0)" : "pass", answer);
}

json::Value routing_settings() { return parse(read_file(TARVEL_PROBE_SETTINGS)); }

// Equal settings give an equal command, which the tests on repeated requests depend on.
json::Value config_command(const json::Value& settings) {
  return json::Value(json::Object{{"op", "config"}, {"settings", settings}, {"diagnostic", false}});
}

TEST(EngineSession, TheProbeIsAskedOnceForIdenticalRequestsAndAgainAfterSeventeenOthers) {
  AppFolder app;
  // The script names files inside the app folder, so the folder has to exist first and the probe
  // is written here instead of through the constructor.
  std::ofstream(app.probe()) << wrapper_probe(app);
  fs::permissions(app.probe(), fs::perms::owner_all);
  EngineSession session(app.root(), app.home());

  json::Value settings = routing_settings();
  json::Value first = session.call(config_command(settings));
  ASSERT_EQ(*first.get("ok"), json::Value(true)) << json::compact_json(first, {});
  ASSERT_TRUE(first.get("value")->get("listeners"));
  // The same settings again must give an equal answer while both counts stay at 1: the second call
  // was answered from memory.
  EXPECT_EQ(session.call(config_command(settings)), first);
  EXPECT_EQ(count_lines(app.file("starts")), 1);
  EXPECT_EQ(count_lines(app.file("lines")), 1);

  // A node whose members stand in another order is another request.
  json::Value reordered = settings;
  // A reference into the copy, so replacing the object below changes `reordered` and leaves
  // `settings` as it was.
  json::Object& node = reordered.as_object().find("nodes")->as_object().find("us-socks")->as_object();
  json::Object turned;
  // Walks from the end to build the reversed object apart from the one being read, then swaps it
  // in. Names and values are unchanged; only the order differs.
  for (auto it = node.end(); it != node.begin();) {
    --it;
    turned.push_back(it->key, it->value);
  }
  node = turned;
  json::Value again = session.call(config_command(reordered));
  EXPECT_EQ(*again.get("ok"), json::Value(true));
  EXPECT_EQ(count_lines(app.file("lines")), 2);

  // Sixteen more requests: the first one is no longer remembered, the newest still is.
  json::Value last;
  for (int i = 0; i < 16; ++i) {
    json::Value variant = settings;
    // A different route name on each pass makes each variant a request of its own.
    variant.as_object().set("single_route", json::Value(fmt::format("r{}", i)));
    last = variant;
    session.call(config_command(variant));
  }
  // 1 for the first request, 1 for the reordered one and 16 variants make 18.
  EXPECT_EQ(count_lines(app.file("lines")), 18);
  session.call(config_command(last));
  // Repeating the latest variant adds no line, so it is still remembered.
  EXPECT_EQ(count_lines(app.file("lines")), 18);
  EXPECT_EQ(session.call(config_command(settings)), first);
  // Seventeen other requests (1 reordered and 16 variants) have come since the original, so it is
  // asked again and the count goes from 18 to 19. The answer still equals the first one.
  EXPECT_EQ(count_lines(app.file("lines")), 19);
  // One probe process served all 19 requests.
  EXPECT_EQ(count_lines(app.file("starts")), 1);
  EXPECT_EQ(session.exit_code(), 0);
}

TEST(EngineSession, AProbeKilledBetweenCallsIsStartedAgain) {
  TempDir home;
  EngineSession session(TARVEL_STAGE_DIR, home.path());
  json::Value settings = routing_settings();
  // The probe has to have been started by a call before its pid can be asked for.
  ASSERT_EQ(*session.call(config_command(settings)).get("ok"), json::Value(true));
  json::Value pid = *session.call_text(R"({"op": "probe_pid"})").get("value");
  ASSERT_TRUE(pid.is_integer());
  ASSERT_EQ(::kill(static_cast<pid_t>(pid.as_u64()), SIGKILL), 0);
  // Leaves time for the kill to take effect, so the next call meets a dead probe and not a dying
  // one.
  std::this_thread::sleep_for(200ms);
  // The port is changed so that the request is new. An unchanged one could be answered from memory
  // and would not show that a probe was started again.
  settings.as_object().find("nodes")->as_object().find("us-socks")->as_object().set("port", json::Value(1081));
  json::Value reply = session.call(config_command(settings));
  EXPECT_EQ(*reply.get("ok"), json::Value(true)) << json::compact_json(reply, {});
  json::Value next = *session.call_text(R"({"op": "probe_pid"})").get("value");
  ASSERT_TRUE(next.is_integer());
  EXPECT_NE(next, pid);
}

TEST(EngineSession, FakeProbesGiveTheClientsTexts) {
  // The cases in turn: an answer with a foreign id, an exit before answering, no program at all,
  // an error with an empty detail, which gets the general text, and an answer without its "config"
  // member, which counts as an internal error.
  struct Case {
    std::string probe;  // empty: no program
    json::Value answer;
  } cases[] = {
      {fake_probe(R"(json.dumps({"kind": "config", "id": "another", "config": {}}))"),
       failure("action_refused", "内核配置响应与请求不匹配，请重试。")},
      {fake_probe(R"(json.dumps({"kind": "config", "id": r["id"]}))", true),
       failure("action_refused", "tarvel-probe 意外退出，无法生成内核配置。")},
      {"", failure("action_refused",
                   "缺少 Tarvel 组件 tarvel-probe，无法生成内核配置。请重新安装 Tarvel，或在源码目录运行 tools/build_probe.py。")},
      {fake_probe(R"(json.dumps({"kind": "error", "id": r["id"], "detail": ""}))"),
       failure("action_refused", "无法生成内核配置。")},
      {fake_probe(R"(json.dumps({"kind": "config", "id": r["id"]}))"), failure("internal_error", "KeyError: 'config'")},
  };
  for (const auto& c : cases) {
    // A new folder and session per case, so that neither a probe nor a remembered answer carries
    // over.
    AppFolder app(c.probe);
    EngineSession session(app.root(), app.home());
    EXPECT_EQ(session.call(config_command(parse(R"({"routes": []})"))), c.answer) << c.probe;
  }

  // After a mismatch the probe is gone and the next call starts a new one.
  AppFolder mismatch(
      fake_probe(R"(json.dumps({"kind": "config", "id": "another" if r["settings"]["routes"] == [1] else r["id"], "config": {}}))"));
  // This probe answers routes [1] with a foreign id and anything else with the right one, so a
  // single script covers both the failure and the recovery.
  EngineSession session(mismatch.root(), mismatch.home());
  EXPECT_EQ(*session.call(config_command(parse(R"({"routes": [1]})"))).get("ok"), json::Value(false));
  // No pid right after the mismatch shows that the old probe was given up at once and not at the
  // next request.
  EXPECT_TRUE(session.call_text(R"({"op": "probe_pid"})").get("value")->is_null());
  EXPECT_EQ(*session.call(config_command(parse(R"({"routes": [2]})"))).get("ok"), json::Value(true));
  EXPECT_TRUE(session.call_text(R"({"op": "probe_pid"})").get("value")->is_integer());
}

TEST(EngineSession, ASilentProbeTimesOutAfterTenSeconds) {
  // The expression None makes the script read requests and write nothing, so the process stays
  // alive and the time limit alone ends the call.
  AppFolder app(fake_probe("None"));
  EngineSession session(app.root(), app.home());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(session.call(config_command(json::Value(1))), failure("action_refused", "生成内核配置超时，请重试。"));
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the full wait took place; the upper one leaves up to five seconds
  // for starting the probe and for a slow machine.
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 15s);
}

// `extra` is placed after the last member and so has to begin with a comma. It may repeat a
// member: with "method" given twice, the later PUT replaces the GET.
json::Value controller_command(std::uint16_t port, std::string_view extra = "") {
  return parse(fmt::format(R"({{"op": "controller", "port": {}, "secret": "tok", "method": "GET", "path": "/p?q=1",
                               "timeout": 2{}}})",
                           port, extra));
}

// Each call has its own home and harness, which end with the call, so replies cannot affect one
// another.
json::Value session_call(std::uint16_t port, std::string_view extra = "") {
  TempDir home;
  EngineSession session(TARVEL_STAGE_DIR, home.path());
  return session.call(controller_command(port, extra));
}

TEST(EngineSession, ControllerRepliesFromAScriptedServer) {
  {
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"});
    json::Value reply = session_call(server.port(), R"(, "method": "PUT", "body": "{\"a\": \"节\"}")");
    EXPECT_EQ(reply, parse(R"({"ok": true, "value": {"status": 200, "body": "ok"}})"));
    ASSERT_EQ(server.requests().size(), 1u);
    // The whole request is compared byte for byte, header order included. Content-Length counts
    // bytes: the body {"a": "节"} has 10 characters, but 节 takes three bytes in UTF-8, which makes
    // 12.
    EXPECT_EQ(server.requests()[0],
              fmt::format("PUT /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept-Encoding: identity\r\n"
                          "Authorization: Bearer tok\r\nContent-Type: application/json\r\nContent-Length: 12\r\n"
                          "Connection: close\r\n\r\n{{\"a\": \"节\"}}",
                          server.port()));
  }
  // The replies in turn: a 204 without a length has an empty body; 4 bytes where 10 were promised
  // are incomplete; chunks of 3 and 2 bytes join to "abcde" despite the capital letter and the
  // chunk extensions; two spaces after the version make the status line invalid.
  struct Case {
    std::string reply;
    json::Value answer;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", parse(R"({"ok": true, "value": {"status": 204, "body": ""}})")},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", failure("io_error", "内核回复不完整。")},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3;name=v\r\nabc\r\n2;x\r\nde\r\n0\r\n\r\n",
       parse(R"({"ok": true, "value": {"status": 200, "body": "abcde"}})")},
      {"HTTP/1.1  200 OK\r\n\r\n", failure("io_error", "内核回复格式无效。")},
  };
  for (const auto& c : cases) {
    ScriptedServer server({c.reply});
    EXPECT_EQ(session_call(server.port()), c.answer) << c.reply;
  }
}

class EngineAgainstTheCore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto socks = start_microsocks();
    ASSERT_TRUE(socks) << socks.error();
    socks_ = std::move(*socks);
    // Binds to get a free port number and then lets go of it, so that connections to that port are
    // refused. The "dead" node and the unreachable controller both use it.
    auto dead = sys::Listener::bind("127.0.0.1", 0);
    dead_port_ = dead->port();
    *dead = sys::Listener();
    // Two nodes behind one select group: one leads to the running SOCKS server, the other to the
    // released port.
    json::Object config = parse(fmt::format(R"({{
      "proxies": [{{"name": "节点 1", "type": "socks5", "server": "127.0.0.1", "port": {}}},
                  {{"name": "dead", "type": "socks5", "server": "127.0.0.1", "port": {}}}],
      "proxy-groups": [{{"name": "pick", "type": "select", "proxies": ["节点 1", "dead"]}}],
      "rules": ["MATCH,pick"]}})",
                                            socks_.port, dead_port_))
                              .as_object();
    auto core = CoreProcess::start(config, "core-secret", false);
    ASSERT_TRUE(core) << core.error();
    core_ = std::make_unique<CoreProcess>(std::move(*core));
  }

  // Fills in the core's port and secret. `members` is appended to the command and has to begin
  // with a comma.
  json::Value call(std::string_view op, std::string_view members) {
    return session_.call(parse(fmt::format(R"({{"op": "{}", "port": {}, "secret": "core-secret"{}}})", op,
                                           core_->controller_port(), members)));
  }

  LoopbackHttpServer http_;
  ProxyServer socks_;
  std::uint16_t dead_port_ = 0;
  std::unique_ptr<CoreProcess> core_;
  TempDir home_;
  // Declared after home_ because it uses that path, and because members are destroyed in reverse:
  // the harness ends before its home folder goes.
  EngineSession session_{TARVEL_STAGE_DIR, home_.path()};
};

TEST_F(EngineAgainstTheCore, DelayThroughANodeADeadNodeAndAHangingTarget) {
  json::Value ok = call("delay", fmt::format(R"(, "name": "节点 1", "url": "{}")", http_.url("/generate_204")));
  ASSERT_EQ(*ok.get("ok"), json::Value(true)) << json::compact_json(ok, {});
  EXPECT_TRUE(ok.get("value")->is_integer());
  // Exactly one hit shows that the target was really asked, and asked once. The SOCKS log below
  // shows that the request went through the node and not straight to the target.
  EXPECT_EQ(http_.hits("/generate_204"), 1);
  EXPECT_TRUE(socks_.saw(fmt::format("connected to 127.0.0.1:{}", http_.port())));

  // Here the node cannot be reached, which has its own answer and must not be reported as a
  // timeout.
  EXPECT_EQ(call("delay", fmt::format(R"(, "name": "dead", "url": "{}")", http_.url("/generate_204"))),
            failure("action_refused", "内核未取得链路延迟"));

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("delay", fmt::format(R"(, "name": "节点 1", "url": "{}")", http_.url("/hang"))),
            failure("timeout", "测速超时"));
  auto took = std::chrono::steady_clock::now() - start;
  // The window shows that a hanging target is given up after a wait of several seconds, neither at
  // once nor without limit.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 7500ms);
}

TEST_F(EngineAgainstTheCore, SelectingMembers) {
  EXPECT_EQ(call("select", R"(, "group": "pick", "member": "dead")"), parse(R"({"ok": true, "value": null})"));
  // Reads the group back from the core, because the null answer to "select" alone would not prove
  // the change.
  json::Value now = call("controller", R"(, "method": "GET", "path": "/proxies/pick")");
  EXPECT_EQ(*parse(now.get("value")->get("body")->as_string()).get("now"), json::Value("dead"));
  // The core is reachable but has no such member; the next case has no core behind the port. The
  // two must give different texts.
  EXPECT_EQ(call("select", R"(, "group": "pick", "member": "nobody")"), failure("action_refused", "内核未接受代理策略。"));
  EXPECT_EQ(session_.call(parse(fmt::format(R"({{"op": "select", "port": {}, "secret": "s", "group": "pick",
                                                "member": "dead"}})",
                                            dead_port_))),
            failure("action_refused", "无法连接内核以切换代理策略。"));
}

TEST(EngineSession, ExplainsTheStandInCoresValidationOutput) {
  json::Value settings = parse(R"({"routes": [{"name": "R1", "mode": "VPN直连", "entry": "e1", "exit": "x1"}]})");
  // The second node has a type the core does not know, while the rest of the configuration is
  // ordinary, so the core's complaint is about that node.
  json::Value config = parse(R"({"proxies": [
    {"name": "tarvel-1-entry", "type": "socks5", "server": "127.0.0.1", "port": 1080},
    {"name": "tarvel-1-exit", "type": "foo", "server": "127.0.0.1", "port": 1081, "dialer-proxy": "tarvel-1-entry"}],
    "rules": ["MATCH,DIRECT"]})");
  TempDir dir;
  // The configuration goes in on standard input ("-f -") and "-t" only tests it. Real output from
  // the core is used, so the explanation is checked against the wording it has to understand.
  RunResult checked = run_command({core_program(), "-d", dir.path(), "-f", "-", "-t"}, json::compact_json(config, {}), 10s);
  ASSERT_NE(checked.exit_code, 0) << checked.output;
  TempDir home;
  EngineSession session(TARVEL_STAGE_DIR, home.path());
  // Both documents are needed: the output speaks of the generated configuration, while the
  // settings hold the user's names. "tarvel-1-exit" belongs to the first route, hence "R1" and its
  // exit "x1" in the expected text.
  json::Value explained = session.call(json::Value(
      json::Object{{"op", "explain"}, {"output", checked.output}, {"settings", settings}, {"config", config}}));
  EXPECT_EQ(explained, parse(R"({"ok": true, "value": "链路「R1」的静态出口节点「x1」：unsupported proxy type: foo"})"))
      << checked.output;
}

TEST(EngineSession, ListenerPortsAndFreePorts) {
  TempDir home;
  EngineSession session(TARVEL_STAGE_DIR, home.path());
  // Zero and repeated ports are passed through as they stand, in the order of the listeners.
  EXPECT_EQ(session.call_text(R"({"op": "listener_ports", "config": {"listeners": [{"port": 0}, {"port": 7}, {"port": 7}]}})"),
            parse(R"({"ok": true, "value": [0, 7, 7]})"));
  // Just above the 16-bit range, below zero, a fraction, and a number written as text: each is
  // treated as if the port were not there.
  for (const char* port : {"65536", "-1", "8080.5", "\"8080\""}) {
    EXPECT_EQ(session.call(parse(fmt::format(R"({{"op": "listener_ports", "config": {{"listeners": [{{"port": {}}}]}}}})", port))),
              failure("internal_error", "KeyError: 'port'"))
        << port;
  }
  // A listener that is not an object gives the same error as one without a port.
  EXPECT_EQ(session.call_text(R"({"op": "listener_ports", "config": {"listeners": [1]}})"),
            failure("internal_error", "KeyError: 'port'"));
  // Port 0 lets the system choose, so the test does not depend on a fixed number being free. While
  // `held` is open the port counts as taken, and after its release as free.
  auto held = sys::Listener::bind("127.0.0.1", 0);
  std::uint16_t port = held->port();
  json::Value check = parse(fmt::format(R"({{"op": "port_free", "port": {}}})", port));
  EXPECT_EQ(*session.call(check).get("ok"), json::Value(false));
  *held = sys::Listener();
  EXPECT_EQ(session.call(check), parse(R"({"ok": true, "value": null})"));
}

// Just the hosts of e1 and x2 vary, because those are the ones that decide about the "hosts"
// member. R2 is the system-proxy route, so groups that follow it should lead with the second exit.
json::Value two_route_settings(std::string_view entry_host, std::string_view exit2_host) {
  return parse(fmt::format(R"({{
    "nodes": {{"e1": {{"type": "socks5", "server": "{}", "port": 1080}},
               "x1": {{"type": "socks5", "server": "127.0.0.1", "port": 1081}},
               "e2": {{"type": "socks5", "server": "127.0.0.1", "port": 1082}},
               "x2": {{"type": "socks5", "server": "{}", "port": 1083}},
               "o": {{"type": "socks5", "server": "127.0.0.1", "port": 1084, "username": "u", "password": "p w"}}}},
    "routes": [{{"name": "R1", "mode": "VPN直连", "entry": "e1", "exit": "x1", "port": 17891}},
               {{"name": "R2", "mode": "VPN直连", "entry": "e2", "exit": "x2", "port": 17892}}],
    "system_proxy_route": "R2",
    "smart_routing": {{"enabled": true, "port": 17900, "default": "R1", "ordinary_node": "o", "rules": []}}}})",
                           entry_host, exit2_host));
}

json::Value finalize_command(const json::Value& settings, std::uint16_t port = 9097) {
  return json::Value(json::Object{{"op", "finalize"}, {"settings", settings}, {"controller_port", port}});
}

std::string python_yaml_load(const fs::path& file) {
  // Reads the file with an independent YAML parser and prints it as JSON, so the test compares the
  // content and not the way it was written. The path is an argument, which avoids quoting it
  // inside the script.
  RunResult r = run_command({TARVEL_PYTHON, "-c",
                             "import json, sys, yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1])), sort_keys=True))",
                             file.string()});
  return r.output;
}

TEST(EngineSession, FinalizeCompletesTheProbesConfigurationForAChildCore) {
  TempDir home;
  EngineSession session(TARVEL_STAGE_DIR, home.path());
  // "localhost" is the first route's entry and "LOCALHOST" the second route's exit; the expected
  // "hosts" member below covers the entry alone.
  json::Value reply = session.call(finalize_command(two_route_settings("localhost", "LOCALHOST")));
  ASSERT_EQ(*reply.get("ok"), json::Value(true)) << json::compact_json(reply, {});
  const json::Value& config = *reply.get("value")->get("config");
  fs::path run(reply.get("value")->get("run_dir")->as_string());

  EXPECT_EQ(*config.get("external-controller"), json::Value("127.0.0.1:9097"));
  const std::string& secret = config.get("secret")->as_string();
  // 32 bytes in URL-safe Base64 without padding take 43 characters (256 bits at 6 per character,
  // rounded up), which also fits the alphabet checked next.
  ASSERT_EQ(secret.size(), 43u);
  for (char c : secret) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << secret;
  EXPECT_EQ(*config.get("profile"), parse(R"({"store-selected": false})"));
  // The ordinary node must not remain among the fixed proxies: it moves into a file provider under
  // another name, and "tarvel-ordinary" becomes the group that uses the provider.
  for (const json::Value& proxy : config.get("proxies")->as_array()) EXPECT_NE(*proxy.get("name"), json::Value("tarvel-ordinary"));
  json::Value node = parse(R"({"name": "ordinary-node", "password": "p w", "port": 1084, "server": "127.0.0.1",
                               "type": "socks5", "username": "u"})");
  EXPECT_EQ(*config.get("proxy-providers"),
            json::Value(json::Object{{"ordinary", json::Value(json::Object{{"type", "file"},
                                                                           {"path", "./ordinary.yaml"},
                                                                           {"payload", json::Value(json::Array{node})}})}}));
  const json::Array& groups = config.get("proxy-groups")->as_array();
  // This group is expected last. It names the provider and not a node, so the node can be replaced
  // without touching the group.
  EXPECT_EQ(groups.back(), parse(R"({"name": "tarvel-ordinary", "type": "select", "use": ["ordinary"]})"));
  int leading = 0;
  for (const json::Value& group : groups) {
    const std::string& name = group.get("name")->as_string();
    if (name != "tarvel-selected-route" && name != "tarvel-dns") continue;
    ++leading;
    // The settings name R2, the second route, as the system-proxy route, so its exit must be the
    // first member of both groups.
    EXPECT_EQ(group.get("proxies")->as_array().front(), json::Value("tarvel-2-exit")) << name;
  }
  // The loop skips other names, so a missing group would go unnoticed without this count.
  EXPECT_EQ(leading, 2);
  // The entry on "localhost" is pinned; 127.0.0.1 and the exit behind a dialer are not.
  EXPECT_EQ(*config.get("hosts"), parse(R"({"localhost": "127.0.0.1"})"));

  // The run folder: owner-only, the three rule sets and the provider file.
  EXPECT_EQ(run.parent_path(), fs::path(home.path()) / "run");
  EXPECT_TRUE(run.filename().string().starts_with("run-"));
  // "run-" and six more characters make 10; the loop below checks those six.
  EXPECT_EQ(run.filename().string().size(), 10u);
  for (char c : run.filename().string().substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << run;
  EXPECT_EQ(fs::status(run).permissions(), fs::perms::owner_all);
  for (const char* set : {"geosite-cn.mrs", "geoip-cn.mrs", "geosite-google.mrs"}) EXPECT_TRUE(fs::exists(run / set)) << set;
  // The file holds the node's password, so its owner alone may read or write it.
  EXPECT_EQ(fs::status(run / "ordinary.yaml").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The provider file and the payload in the configuration must describe the same node.
  EXPECT_EQ(parse(python_yaml_load(run / "ordinary.yaml")), json::Value(json::Object{{"proxies", json::Value(json::Array{node})}}));

  // The stand-in core's test mode in that folder accepts the completed configuration.
  RunResult checked = run_command({core_program(), "-d", run.string(), "-f", "-", "-t"}, json::compact_json(config, {}), 10s);
  EXPECT_EQ(checked.exit_code, 0) << checked.output;

  // Without local server names no hosts member is added.
  json::Value plain = session.call(finalize_command(two_route_settings("127.0.0.1", "127.0.0.1")));
  ASSERT_EQ(*plain.get("ok"), json::Value(true));
  EXPECT_EQ(plain.get("value")->get("config")->get("hosts"), nullptr);
}

TEST(EngineSession, FinalizeFailsWhenARuleSetIsMissingFromAssets) {
  AppFolder app;
  // The folder was made without a probe text, so the name is free for a link to the real probe.
  // The configuration itself can then be generated.
  fs::create_symlink(kRealProbe, app.probe());
  fs::create_directories(app.root() / "assets");
  // Two of the three rule sets are copied; geoip-cn.mrs is left out, and the finalize step has to
  // fail with "not_found" over it.
  for (const char* set : {"geosite-cn.mrs", "geosite-google.mrs"}) {
    fs::copy_file(fs::path(TARVEL_STAGE_DIR) / "assets" / set, app.root() / "assets" / set);
  }
  EngineSession session(app.root(), app.home());
  json::Value reply = session.call(finalize_command(two_route_settings("127.0.0.1", "127.0.0.1")));
  EXPECT_EQ(*reply.get("ok"), json::Value(false));
  EXPECT_EQ(*reply.get("code"), json::Value("not_found")) << json::compact_json(reply, {});
}

TEST(EngineSession, LogViewerLines) {
  TempDir home;
  EngineSession session(TARVEL_STAGE_DIR, home.path());
  // The command is joined from pieces, so payloads can contain braces without being escaped for a
  // formatter. The settings carry a password that the lines must not show.
  auto logs = [&](std::string_view payload) {
    return session.call(parse(std::string(R"({"op": "logs", "settings": {"nodes": {"n": {"password": "hunter22"}}},
                                             "payload": )") + std::string(payload) + "}"));
  };
  // With no log file yet the call succeeds, has no lines and sets "missing". An empty payload
  // falls back to the core log.
  EXPECT_EQ(logs("{}"), parse(R"({"ok": true, "value": {"source": "core", "lines": [], "missing": true}})"));
  fs::create_directories(fs::path(home.path()) / "logs");
  // After the C++ escapes the file holds \"hi\" and a doubled backslash inside msg. The viewer has
  // to undo both, cut the time to whole seconds, turn "warn" into "warning" and hide the password.
  std::ofstream(fs::path(home.path()) / "logs" / "core.log", std::ios::binary)
      << "time=\"2025-03-01T08:15:30.123456+08:00\" level=warn msg=\"say \\\"hi\\\" \\\\ with hunter22\"\n";
  EXPECT_EQ(logs(R"({"source": "core"})"),
            parse(R"({"ok": true, "value": {"source": "core", "lines": [
                {"time": "2025-03-01 08:15:30", "level": "warning", "text": "say \"hi\" \\ with <已隐藏>"}],
                "missing": false}})"));
  // Source names are matched with their case, so "Core" is unknown although "core" works.
  EXPECT_EQ(logs(R"({"source": "Core"})"), failure("action_refused", "未知的日志来源。"));
  // A look-back time this far out of range is refused instead of being clamped.
  EXPECT_EQ(logs(R"({"source": "events", "at": 100000000000000000})"), failure("action_refused", "无效的回溯时间。"));
}

TEST(EngineSession, ClassifiesConnections) {
  TempDir home;
  EngineSession session(TARVEL_STAGE_DIR, home.path());
  auto classify = [&](std::string_view members) {
    return *session.call(parse(std::string(R"({"op": "classify")") + std::string(members) + "}")).get("value");
  };
  // "Claude.exe" is taken for the desktop program and plain "claude", tested next, for the
  // command-line one, so the process name has to be compared in full.
  json::Value desktop = classify(R"(, "metadata": {"process": "Claude.exe"}, "chains": ["DIRECT"])");
  EXPECT_EQ(*desktop.get("client"), parse(R"({"host": "", "client": "claude", "kind": "桌面端"})"));
  EXPECT_EQ(*desktop.get("outcome"), parse(R"({"kind": "direct", "name": "直连"})"));
  EXPECT_EQ(*desktop.get("rule"), json::Value("固定端口，不经过规则"));
  EXPECT_EQ(*classify(R"(, "metadata": {"process": "claude"})").get("client"),
            parse(R"({"host": "", "client": "claude-code", "kind": "CLI"})"));
  // For a browser the process says nothing about the client; the sniffed host decides, and it is
  // also reported as the host.
  EXPECT_EQ(*classify(R"(, "metadata": {"process": "msedge.exe", "sniffHost": "api.anthropic.com"})").get("client"),
            parse(R"({"host": "api.anthropic.com", "client": "claude", "kind": "网页"})"));
  // The raw string has a delimiter of its own because the rule payload contains a parenthesis
  // followed by a quote, which would end a plain one.
  json::Value routed = classify(R"j(, "metadata": {"inboundName": "tarvel-1"}, "chains": ["x", "tarvel-1-exit"],
      "rule": "AND", "rulePayload": "(DomainSuffix,x) && (ProcessName,claude.exe)", "routes": [{"name": "R1", "port": 7890}])j");
  // The inbound "tarvel-1" points to the first route, whose port 7890 appears in the entry name.
  EXPECT_EQ(*routed.get("entry"), parse(R"({"kind": "port", "name": "固定端口 7890"})"));
  EXPECT_EQ(*routed.get("outcome"), parse(R"({"kind": "route", "name": "R1"})"));
  // Of the two conditions joined by AND, the process name is the one shown.
  EXPECT_EQ(*routed.get("rule"), json::Value("程序 claude.exe"));
}

}  // namespace
TEST(EngineSession, RuntimeInputsEdgeCases) {
  TempDir home;
  EngineSession session(TARVEL_STAGE_DIR, home.path());
  // Checks that the operation succeeded and hands back its value, so the cases below deal with
  // content alone.
  auto inputs = [&](std::string_view settings, std::string_view config) {
    json::Value reply = session.call(parse(std::string(R"({"op": "runtime_inputs", "settings": )") + std::string(settings) +
                                           R"(, "config": )" + std::string(config) + "}"));
    EXPECT_EQ(*reply.get("ok"), json::Value(true)) << json::compact_json(reply, {});
    return *reply.get("value");
  };
  const std::string routes = R"("routes": [{"name": "R1", "expected": "9.9.9.9"}, {"name": "R2", "expected": "9.9.9.9"},
                                          {"name": "R3", "expected": "1.1.1.1"}], "system_proxy_route": "R1")";
  json::Value picks = inputs("{" + routes + "}", R"({"proxy-groups": [
      {"name": "tarvel-0-pick", "proxies": ["a"]}, {"name": "tarvel-4-pick", "proxies": ["a"]},
      {"name": "tarvel-+2-pick", "proxies": ["a"]}, {"name": "tarvel-02-pick", "proxies": ["b", "c"]}]})");
  // Three routes are given, so group numbers 1 to 3 can match: 0 and 4 are passed over. "+2" and
  // "02" both read as 2 and belong to R2, and the groups keep their original names.
  EXPECT_EQ(*picks.get("pick_entries"), parse(R"([
      {"route": "R2", "group": "tarvel-+2-pick", "members": ["a"], "paths": [["a"]]},
      {"route": "R2", "group": "tarvel-02-pick", "members": ["b", "c"], "paths": [["b"], ["c"]]}])"));

  // The port of tarvel-1 is deliberately text; the other two are numbers.
  const std::string listeners = R"({"listeners": [{"name": "tarvel-1", "port": "7001"}, {"name": "tarvel-2", "port": 7002},
                                                  {"name": "tarvel-3", "port": 7003}]})";
  json::Value text_switch = inputs("{" + routes + R"(, "exit_guard_enabled": "false"})", listeners);
  // The text "false" does not switch the guard off; just the boolean in the next case does.
  EXPECT_EQ(*text_switch.get("exit_guard"), json::Value(true));
  // R1, the route with the text port, does not appear among the targets.
  EXPECT_EQ(*text_switch.get("exit_targets"), parse(R"([{"name": "R2", "expected": "9.9.9.9", "port": 7002},
                                                        {"name": "R3", "expected": "1.1.1.1", "port": 7003}])"));
  EXPECT_EQ(*text_switch.get("claude"), json::Value()) << "the system-proxy route R1 is not watched";

  json::Value off = inputs("{" + routes + R"(, "exit_guard_enabled": false})", listeners);
  EXPECT_EQ(*off.get("exit_guard"), json::Value(false));
  // With the guard off there is nothing to watch, so the list is empty although the routes and
  // listeners are the same.
  EXPECT_EQ(*off.get("exit_targets"), parse("[]"));

  // R2 watched as the system-proxy route while listener 1's port is a text.
  json::Value failing = inputs(R"({"routes": [{"name": "R1", "expected": "9.9.9.9"}, {"name": "R2", "expected": "9.9.9.9"}],
                                   "system_proxy_route": "R2"})", listeners);
  // The error is placed inside the "claude" member, so one bad port does not fail the whole
  // operation.
  EXPECT_EQ(*failing.get("claude"), parse(R"({"error": "KeyError: 'port'"})"));

  json::Value claude = inputs(R"({"routes": [{"name": "R1", "expected": "9.9.9.9"}, {"name": "R2", "expected": "9.9.9.9"}],
      "system_proxy_route": "R1", "smart_routing": {"rules": [{"category": "claude", "kind": "DOMAIN-SUFFIX", "value": " .Claude.AI"}]}})",
                              R"({"listeners": [{"name": "tarvel-1", "port": 7001}, {"name": "tarvel-2", "port": 7002}],
                                  "proxy-groups": [{"name": "tarvel-2-guard", "proxies": ["REJECT", "tarvel-2-exit"]}]})");
  // The rule value " .Claude.AI" comes back as "claude.ai": spaces trimmed, the leading dot
  // removed and the letters made small. The system-proxy route R1 supplies the outlet, and the
  // other listener is listed apart.
  EXPECT_EQ(*claude.get("claude"), parse(R"({"route": "R1", "outlet": "tarvel-1-exit",
      "listener_ports": {"tarvel-1": 7001, "tarvel-2": 7002}, "domains": [["DOMAIN-SUFFIX", "claude.ai"]],
      "device": null, "other_listeners": ["tarvel-2"]})"));
  // The guard group's first member is REJECT; the target names the other one, the exit that
  // traffic normally uses.
  EXPECT_EQ(*claude.get("fuse_targets"),
            parse(R"([{"route": "R2", "group": "tarvel-2-guard", "member": "tarvel-2-exit", "exit_only": false}])"));
}

// A core the service runs: the switch goes through the session's ops, never the controller's
// reload. The test stands in for the core's listeners once the service was asked to start.
TEST(EngineSession, SwitchingACoreTheServiceRuns) {
  TempDir home;
  // The ports are chosen beforehand because the settings have to name them before anything listens
  // there.
  std::uint16_t p1 = free_port(), p2 = free_port(), p3 = free_port();
  // The process the service reports as its core.
  auto core = ChildProcess::start({"sleep", "60"});
  ASSERT_TRUE(core);
  fs::path script = fs::path(home.path()) / "service.json";
  // The requests sent to the scripted service are read back from this file, one JSON object per
  // line.
  fs::path requests = fs::path(script.string() + ".requests");
  // Rewrites the whole script with another guard reply. It is also called while a session is
  // running, so the scripted service has to pick up the new content for later requests.
  auto write_script = [&](std::string_view guard_reply) {
    std::ofstream(script, std::ios::trunc) << fmt::format(
        R"({{"service_policy": {{"value": {{"guard_switch": true, "mail_verdict": true, "wfp": true}}}},
             "start": {{"value": {}}}, "timings": {{"value": {{}}}}, "log": {{"value": ""}},
             "controller": {{"value": [204, ""]}}, "guard_switch": {{"value": {}}},
             "reload": {{"value": null}}, "ordinary": {{"value": null}}, "stop": {{"value": null}}}})",
        core->pid(), guard_reply);
  };
  write_script(R"({"active": true})");
  // Only the system-proxy route, R1's exit and the trailing members vary, so two documents differ
  // in exactly the thing a step is meant to change. `extra` has to begin with a comma.
  auto doc = [&](std::string_view route, std::string_view exit, std::string_view extra) {
    return parse(fmt::format(R"({{
      "nodes": {{"e1": {{"type": "socks5", "server": "127.0.0.1", "port": 1}},
                 "x1": {{"type": "socks5", "server": "127.0.0.1", "port": 2}},
                 "x2": {{"type": "socks5", "server": "127.0.0.1", "port": 3}},
                 "o1": {{"type": "socks5", "server": "127.0.0.1", "port": 4}},
                 "o2": {{"type": "socks5", "server": "127.0.0.1", "port": 5}}}},
      "routes": [{{"name": "R1", "mode": "VPN直连", "entry": "e1", "exit": "{}", "port": {}}},
                 {{"name": "R2", "mode": "VPN直连", "entry": "e1", "exit": "x2", "port": {}}}],
      "system_proxy_route": "{}"{}}})",
                             exit, p1, p2, route, extra));
  };
  // The session ops sent, leaving out the controller calls of the watchers but not a reload.
  auto ops_sent = [&] {
    std::vector<std::string> ops;
    std::ifstream in(requests);
    for (std::string line; std::getline(in, line);) {
      json::Value request = parse(line);
      std::string op = request.get("op")->as_string();
      // Watchers may call the controller at any moment, which would make the list depend on
      // timing. Calls on /configs stay in because such a call would be the reload that must not
      // happen.
      if (op == "controller" && !request.get("path")->as_string().starts_with("/configs")) continue;
      ops.push_back(op);
    }
    return ops;
  };
  auto sent_request = [&](std::string_view op) {
    std::ifstream in(requests);
    for (std::string line; std::getline(in, line);) {
      json::Value request = parse(line);
      if (*request.get("op") == json::Value(op)) return request;
    }
    // An empty object instead of a null keeps the lookups in the caller working when no such
    // request was sent.
    return json::Value(json::Object{});
  };
  // The listeners appear once the service has been asked to start the core.
  auto serve_ports = [&] {
    std::vector<sys::Listener> held;
    // Waits up to about five seconds (500 times 10 ms). A missing file reads as empty and just
    // prolongs the wait. The closing quote in the search text keeps longer operation names from
    // matching.
    for (int i = 0; i < 500 && read_file(requests).find(R"("op":"start")") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // The ports are opened only after the start request, in the place of a core that would open
    // them then.
    for (std::uint16_t port : {p1, p2, p3}) held.push_back(std::move(*sys::Listener::bind("127.0.0.1", port)));
    return held;
  };
  auto switching = [](const json::Value& current, const json::Value& target) {
    return json::Value(json::Object{{"op", "switch"}, {"current", current}, {"target", target}, {"rollback", false}});
  };
  auto start = [&](EngineSession& engine, const json::Value& settings) {
    std::vector<sys::Listener> held;
    // The start call blocks until it has its answer, so the listeners have to be opened from
    // another thread meanwhile.
    std::jthread server([&] { held = serve_ports(); });
    json::Value reply = engine.call(json::Value(json::Object{{"op", "start_keep_proxy"}, {"settings", settings}}));
    // Joined before `held` is read, since the thread writes it.
    server.join();
    EXPECT_EQ(reply, parse(R"({"ok": true, "value": null})"));
    return held;
  };

  // With the system guard: a change of route reloads through "guard_switch".
  {
    std::string guard = R"(, "system_guard_enabled": true)";
    EngineSession engine(TARVEL_STAGE_DIR, home.path(),
                         {"--service-state", "running", "--service", script.string(), "--tun-adapters", "TarvelGuardTun"});
    // Kept in a variable so that the ports stay open during the switches; dropping it would close
    // the listeners.
    auto held = start(engine, doc("R1", "x1", guard));
    // Clears the log of the start-up, so the checks see the switch alone. The later session needs
    // this too, because its wait must not find the old start request.
    fs::remove(requests);
    ASSERT_EQ(engine.call(switching(doc("R1", "x1", guard), doc("R2", "x1", guard))), parse(R"({"ok": true, "value": null})"));
    // Exactly one operation: the route change goes through the guard, with no separate reload
    // beside it.
    EXPECT_EQ(ops_sent(), std::vector<std::string>{"guard_switch"});
    json::Value sent = sent_request("guard_switch");
    // Both parts have to be sent together: the spec with the guard's rules and the settings with
    // the routes.
    ASSERT_TRUE(sent.get("spec") && sent.get("settings")) << read_file(requests);
    EXPECT_TRUE(sent.get("spec")->get("rules") && sent.get("settings")->get("routes")) << read_file(requests);
    EXPECT_NE(read_file(fs::path(home.path()) / "logs" / "tarvel.log").find(fmt::format("固定端口 {} → {} · 重载规则", p1, p2)),
              std::string::npos);
    // "yes" is text and not the boolean true, so the guard must not be taken for active and the
    // switch has to fail.
    write_script(R"({"active": "yes"})");
    EXPECT_EQ(engine.call(switching(doc("R2", "x1", guard), doc("R1", "x1", guard))),
              failure("action_refused", "切换后系统熔断未就绪。"));
    // Restores the good reply before the session is stopped, so the ending does not run against
    // the broken one.
    write_script(R"({"active": true})");
    engine.call_text(R"({"op": "stop_keep_proxy"})");
  }

  // Without it: an exit change is a "reload", an ordinary node change an "ordinary".
  {
    // No system guard here; capture by application is on instead, and the third port belongs to
    // the smart-routing listener.
    std::string capture = fmt::format(
        R"(, "app_capture": true, "smart_routing": {{"enabled": false, "port": {}, "ordinary_node": "o1"}})", p3);
    EngineSession engine(TARVEL_STAGE_DIR, home.path(),
                         {"--service-state", "running", "--service", script.string(), "--tun-adapters", "TarvelTun"});
    auto held = start(engine, doc("R1", "x1", capture));
    fs::remove(requests);
    // R1's exit changes from x1 to x2 while the route and the ordinary node stay, so the service
    // must see one "reload" and nothing else.
    ASSERT_EQ(engine.call(switching(doc("R1", "x1", capture), doc("R1", "x2", capture))),
              parse(R"({"ok": true, "value": null})"));
    EXPECT_EQ(ops_sent(), std::vector<std::string>{"reload"});
    fs::remove(requests);
    std::string other = fmt::format(
        R"(, "app_capture": true, "smart_routing": {{"enabled": false, "port": {}, "ordinary_node": "o2"}})", p3);
    // Now only the ordinary node differs, o1 against o2. That is handled by replacing the node,
    // without a reload of the configuration.
    ASSERT_EQ(engine.call(switching(doc("R1", "x2", capture), doc("R1", "x2", other))),
              parse(R"({"ok": true, "value": null})"));
    ASSERT_EQ(ops_sent(), std::vector<std::string>{"ordinary"});
    json::Value node = *sent_request("ordinary").get("node");
    EXPECT_EQ(*node.get("name"), json::Value("tarvel-ordinary"));
    // Port 5 is o2's, so the new node was sent and not the old one with port 4. Its name is the
    // fixed one the core knows it by, not the name from the settings.
    EXPECT_EQ(*node.get("port"), json::Value(5));
    engine.call_text(R"({"op": "stop_keep_proxy"})");
  }
}

}  // namespace tarvel::testing
