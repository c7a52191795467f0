// A route runs: the engine starts the stand-in core as its child, points the system proxy
// at the route, turns core-log errors into events, stops cleanly and rolls failed starts
// back. Runs in a network namespace of its own whose loopback also holds 100.64.7.2, an
// address the built rules do not send DIRECT, so traffic really passes the route's nodes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/sys/socket.h"
#include "tests/engine/engine_session.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/loopback_http_server.h"
#include "tests/helpers/scripted_https_server.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;

// A log line from `at` to its end (without the CR), each run of digits written N.
std::string numbers_as_n(std::string_view text, std::size_t at = 0) {
  std::string shape;
  // With no line break after `at`, find_first_of gives npos and substr clamps the huge length to
  // the end of the text. `at` must not exceed text.size(), or substr throws. "合计 120 ms" becomes
  // "合计 N ms" and "0.35 s" becomes "N.N s", so timings can be compared as fixed text.
  for (char c : text.substr(at, text.find_first_of("\r\n", at) - at)) {
    if (c < '0' || c > '9') shape += c;
    else if (!shape.ends_with('N')) shape += 'N';
  }
  return shape;
}

// Each test gets its own pair of SOCKS nodes, web server, route port and home folder. Engines are
// locals of the test body, so they are destroyed before the nodes and the folder they work with.
class EngineStart : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e1 = start_microsocks();
    auto x1 = start_microsocks();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with unset nodes.
    ASSERT_TRUE(e1 && x1);
    e1_ = std::move(*e1);
    x1_ = std::move(*x1);
    port_ = free_port();
    store_ = fs::path(home_.path()) / "proxy-store.json";
  }

  // `extra` is spliced in just before the closing brace, so it must be empty or begin with a
  // comma, as in `, "app_capture": true`. Doubled braces are fmt escapes for single ones.
  // `exit_type` lets a test give x1 a type the core rejects while the rest stays valid.
  json::Value settings(std::string_view exit_type = "socks5", std::string_view extra = "") const {
    return parse(fmt::format(R"({{
      "nodes": {{"e1": {{"type": "socks5", "server": "127.0.0.1", "port": {}}},
                 "x1": {{"type": "{}", "server": "127.0.0.1", "port": {}}}}},
      "routes": [{{"name": "R1", "mode": "VPN直连", "entry": "e1", "exit": "x1", "port": {}}}],
      "system_proxy_route": "R1", "system_proxy_enabled": true{}}})",
                             e1_.port, exit_type, x1_.port, port_, extra));
  }
  json::Value command(std::string_view op, const json::Value& settings) const {
    return json::Value(json::Object{{"op", std::string(op)}, {"settings", settings}});
  }
  // Every session of a test shares home_ and store_, so a later engine works with the same log
  // file and proxy store as an earlier one. Passing another `app` swaps the installed files the
  // engine finds.
  std::unique_ptr<EngineSession> session(const std::vector<std::string>& flags = {}, std::vector<sys::EnvVar> env = {},
                                         const fs::path& app = TARVEL_STAGE_DIR) {
    std::vector<std::string> all = {"--proxy-store", store_.string()};
    all.insert(all.end(), flags.begin(), flags.end());
    return std::make_unique<EngineSession>(app, home_.path(), all, std::move(env));
  }
  // The request goes through the route's port, never straight to the server, and is given up after
  // 10 s. With -s curl prints no error text, so a failed fetch simply does not compare equal to
  // "ok".
  RunResult curl(const std::string& url) {
    return run_command({"curl", "-s", "-m", "10", "-x", fmt::format("http://127.0.0.1:{}", port_), url});
  }
  std::string log() const { return read_file(fs::path(home_.path()) / "logs" / "tarvel.log"); }
  // A store that was never written reads as a null value instead of failing in read_file.
  json::Value store() const { return fs::exists(store_) ? parse(read_file(store_)) : json::Value(); }

  LoopbackHttpServer http_{kTestAddress};
  // Empty until SetUp moves the started servers in; a test may kill one to break the route.
  ProxyServer e1_, x1_;
  std::uint16_t port_ = 0;
  TempDir home_;
  fs::path store_;
};

// One engine goes through a start, a stop, a second start, the loss of its core and a restart. The
// order matters: the previous-log check needs a completed first run, and the restart needs a core
// that has died.
TEST_F(EngineStart, ARouteRunsThroughItsNodesAndStopsCleanly) {
  auto engine = session();
  ASSERT_EQ(engine->call(command("start", settings())), ok_null());
  RunResult fetched = curl(http_.url("/ok"));
  EXPECT_EQ(fetched.output, "ok");
  // The body "ok" would also arrive over a direct connection; the exit node's own log proves that
  // the request passed through it.
  EXPECT_TRUE(x1_.saw(fmt::format("connected to {}:{}", kTestAddress, http_.port())));
  json::Value values = store();
  EXPECT_EQ(*values.get("ProxyEnable"), parse("[1, 4]"));
  EXPECT_EQ(*values.get("ProxyServer"), parse(fmt::format(R"(["127.0.0.1:{}", 1])", port_)));
  std::string text = log();
  EXPECT_NE(text.find("内核已启动：1 条链路，应用绑定=False"), std::string::npos) << text;
  std::size_t stages = text.find("内核启动分段：");
  // Checked fatally because substr with a start of npos would throw.
  ASSERT_NE(stages, std::string::npos) << text;
  std::string line = text.substr(stages, text.find('\n', stages) - stages);
  // `at` moves to the end of each stage found, so the next name has to come later in the line. A
  // missing or misplaced stage ends the loop with its name in the message, which the whole-line
  // comparison below would not point out.
  std::size_t at = 0;
  for (const char* stage : {"生成配置", "环境与端口检查", "配置校验", "启动进程", "端口就绪", "出口监控", "系统代理"}) {
    std::size_t found = line.find(std::string(stage) + " ", at);
    ASSERT_NE(found, std::string::npos) << stage << " in " << line;
    std::size_t ms = line.find(" ms · ", found);
    ASSERT_NE(ms, std::string::npos) << line;
    at = ms;
  }
  EXPECT_NE(line.find("合计 ", at), std::string::npos) << line;
  EXPECT_EQ(numbers_as_n(line), "内核启动分段：生成配置 N ms · 环境与端口检查 N ms · 配置校验 N ms · 启动进程 N ms · 端口就绪 N ms · "
                   "出口监控 N ms · 系统代理 N ms · 合计 N ms");

  // The copy is taken before the temporary reply is destroyed at the end of the statement; keeping
  // the pointer from get() would leave it dangling.
  json::Value status = *engine->call_text(R"({"op": "status"})").get("value");
  EXPECT_EQ(*status.get("core_running"), json::Value(true));
  // The folder and pid are noted now because they are checked after the stop.
  fs::path run(status.get("run_dir")->as_string());
  std::uint64_t pid = status.get("core_pid")->as_u64();
  ASSERT_EQ(engine->call_text(R"({"op": "stop"})"), ok_null());
  EXPECT_FALSE(sys::tcp_connect("127.0.0.1", port_, sys::deadline_in(500ms)));
  EXPECT_FALSE(fs::exists(run));
  // A killed but unreaped child keeps its /proc entry as a zombie, so a missing entry shows that
  // the core has been waited for as well as ended.
  EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", pid)));
  // The file stays after a stop, with all four values null, including the two not looked at while
  // the route ran.
  EXPECT_EQ(store(), parse(R"({"ProxyEnable": null, "ProxyServer": null, "ProxyOverride": null, "AutoConfigURL": null})"));

  // A second start keeps the first core's log as core.prev.log.
  fs::path logs = fs::path(home_.path()) / "logs";
  ASSERT_EQ(engine->call(command("start", settings())), ok_null());
  EXPECT_TRUE(fs::exists(logs / "core.prev.log"));
  EXPECT_TRUE(fs::exists(logs / "core.log"));

  // A core killed from outside: ended with 137; restart serves the port again.
  status = *engine->call_text(R"({"op": "status"})").get("value");
  // The signal goes straight to the core, so the engine has to notice the death by itself.
  ASSERT_EQ(::kill(static_cast<pid_t>(status.get("core_pid")->as_u64()), SIGKILL), 0);
  json::Value dead;
  // The engine may see the exit a little later, so status is asked up to 100 times with 20 ms
  // pauses, about 2 s plus the time of the calls.
  for (int i = 0; i < 100; ++i) {
    dead = *engine->call_text(R"({"op": "status"})").get("value");
    if (*dead.get("core_running") == json::Value(false)) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(*dead.get("core_running"), json::Value(false));
  EXPECT_EQ(*dead.get("core_exited"), json::Value(true));
  // 137 is 128 + 9, the shell convention for a process ended by SIGKILL.
  EXPECT_EQ(*dead.get("core_exit_code"), json::Value(137));
  // The command carries no settings, so the engine has to reuse those of the last start.
  ASSERT_EQ(engine->call_text(R"({"op": "restart"})"), ok_null());
  EXPECT_EQ(curl(http_.url("/ok")).output, "ok");
  ASSERT_EQ(engine->call_text(R"({"op": "stop"})"), ok_null());
}

// Four refusals, each for a different reason: nothing to restart, a port in use, a node type the
// core rejects and an installation without a core. The first three go to the same engine, so a
// leftover from one would show in the next.
TEST_F(EngineStart, RefusalsLeaveNothingRunning) {
  auto engine = session();
  // Must come first: once a start has succeeded, the same command is accepted.
  EXPECT_EQ(engine->call_text(R"({"op": "restart"})"), failure("internal_error", "内核尚未启动过，无法重启。"));
  {
    // The test itself holds the port, so the message has to name this executable and this pid. The
    // listener goes at the end of the block; if it lived longer, the next start would be refused
    // for the port and never reach the node type.
    auto held = sys::Listener::bind("127.0.0.1", port_);
    ASSERT_TRUE(held);
    std::string self = fs::read_symlink("/proc/self/exe").filename().string();
    EXPECT_EQ(engine->call(command("start", settings())),
              failure("action_refused",
                      fmt::format("端口 {} 无法绑定。监听进程：{}（PID {}）。请在「网络配置 → 链路」更换端口，或在「设置与支持」排查端口。",
                                  port_, self, ::getpid())));
  }
  EXPECT_EQ(engine->call(command("start", settings("foo"))),
            failure("action_refused", "Mihomo 无法加载配置。\n\n链路「R1」的静态出口节点「x1」：unsupported proxy type: foo"));
  json::Value status = *engine->call_text(R"({"op": "status"})").get("value");
  EXPECT_EQ(*status.get("core_running"), json::Value(false));
  EXPECT_TRUE(status.get("run_dir")->is_null());
  EXPECT_TRUE(status.get("endpoint")->is_null());
  // is_empty throws on a missing path, so the run folder itself must still exist, with nothing of
  // the refused starts left in it.
  EXPECT_TRUE(fs::is_empty(fs::path(home_.path()) / "run"));

  // This app folder gets the probe and the assets by symlink but no core, which leaves the core as
  // the missing piece.
  AppFolder app;
  fs::create_symlink(kRealProbe, app.probe());
  fs::create_directory_symlink(fs::path(TARVEL_STAGE_DIR) / "assets", app.root() / "assets");
  auto coreless = session({}, {}, app.root());
  EXPECT_EQ(coreless->call(command("start", settings())),
            failure("action_refused", "缺少适用于当前平台的 Mihomo，请重新安装 Tarvel。"));
}

// The settings still enable the system proxy here, so the untouched store is due to the command
// used and not to the configuration.
TEST_F(EngineStart, CoreLogErrorsBecomeEventsAndKeepingTheProxyLeavesTheStore) {
  auto engine = session();
  ASSERT_EQ(engine->call(command("start_keep_proxy", settings())), ok_null());
  EXPECT_FALSE(fs::exists(store_));
  std::string text = log();
  std::size_t stages = text.find("内核启动分段：");
  ASSERT_NE(stages, std::string::npos);
  // The search covers the stage line alone, since other lines of the log could mention the system
  // proxy.
  EXPECT_EQ(text.substr(stages, text.find('\n', stages) - stages).find("系统代理"), std::string::npos);

  // With the entry node dead, the core's connection to it is refused. The result of curl is
  // ignored because the fetch is only there to make the core log that error.
  e1_.process.kill();
  curl(http_.url("/ok"));
  // Gives the core time to write its log line before the engine is told to read the log.
  std::this_thread::sleep_for(300ms);
  engine->call_text(R"({"op": "poll_core_log"})");
  // Returns the count of the first event with this source and reason, or 0 if there is none. The
  // reply is held in a local because the loop walks an array inside it.
  auto refused_count = [&]() -> std::uint64_t {
    json::Value events = engine->call_text(R"({"op": "events"})");
    for (const json::Value& e : events.get("value")->as_array()) {
      if (*e.get("source") == json::Value("connection.tcp") && *e.get("reason") == json::Value("connection_refused")) {
        return e.get("count")->as_u64();
      }
    }
    return 0;
  };
  std::uint64_t first = refused_count();
  EXPECT_GE(first, 1u);
  curl(http_.url("/ok"));
  std::this_thread::sleep_for(300ms);
  engine->call_text(R"({"op": "poll_core_log"})");
  // The repeated error has to raise the count of an event, so the check compares counts and not
  // the number of events.
  EXPECT_GT(refused_count(), first);
  ASSERT_EQ(engine->call_text(R"({"op": "stop_keep_proxy"})"), ok_null());
}

TEST_F(EngineStart, ServiceAndCaptureDecisionsWithStandIns) {
  auto guarded = session({"--service-state", "stopped"});
  EXPECT_EQ(guarded->call(command("start", settings("socks5", R"(, "system_guard_enabled": true)"))),
            failure("action_refused", "Tarvel TUN 服务未运行，请重新开启顶栏的「TUN」开关以准备服务。"));

  // The scripted service approves the policy but answers the start with 4294967296, which is 2^32
  // and one more than an unsigned 32-bit number can hold. The engine must refuse it instead of
  // cutting it down to 0.
  fs::path script = fs::path(home_.path()) / "service.json";
  std::ofstream(script) << R"({"service_policy": {"value": {"guard_switch": true, "mail_verdict": true, "wfp": true}},
                              "start": {"value": 4294967296}, "log": {"value": ""}})";
  auto served = session({"--service-state", "running", "--service", script.string()});
  EXPECT_EQ(served->call(command("start", settings())), failure("internal_error", "invalid pid 4294967296"));
  std::string requests = read_file(script.string() + ".requests");
  EXPECT_NE(requests.find(R"("op":"start")"), std::string::npos) << requests;
  EXPECT_NE(requests.find(R"("proxyWorker":true)"), std::string::npos) << requests;

  fs::path knobs = fs::path(home_.path()) / "knobs.json";
  fs::path counts = fs::path(home_.path()) / "counts.json";
  std::ofstream(knobs) << json::compact_json(json::Value(json::Object{{"counts", counts.string()}}), {});
  // Starts with a comma because settings() puts it behind the last member.
  std::string capture = R"(, "app_capture": true, "tun_scope": "all")";
  // The adapter list contains TarvelTun, so the binding can go ahead; the last session of this
  // test leaves it out and is refused.
  auto bound = session({"--tun-adapters", "eth0,TarvelTun"}, {{"TARVEL_TESTCORE_KNOBS", knobs.string()}});
  ASSERT_EQ(bound->call(command("start", settings("socks5", capture))), ok_null());
  EXPECT_EQ(*bound->call_text(R"({"op": "status"})").get("value")->get("app_binding_active"), json::Value(true));
  std::string text = log();
  EXPECT_NE(text.find("应用绑定=True"), std::string::npos) << text;
  // The last match is taken because the sessions of this test share one log file.
  std::size_t bound_stages = text.rfind("内核启动分段：");
  ASSERT_NE(bound_stages, std::string::npos) << text;
  // Separators on both sides show that the adapter stage stands between two others and is neither
  // first nor last.
  EXPECT_NE(numbers_as_n(text, bound_stages).find(" · TUN 网卡 N ms · "), std::string::npos) << text;
  ASSERT_EQ(bound->call_text(R"({"op": "stop"})"), ok_null());
  // The count covers the whole life of this core, its stop included, so a second PATCH anywhere
  // would fail here.
  EXPECT_EQ(*parse(read_file(counts)).get("PATCH /configs"), json::Value(1));
  bound.reset();

  // The firewall check runs the configured PowerShell with the encoded script.
  struct Firewall {
    const char* body;
    json::Value answer;
  } firewalls[] = {
      {R"(sys.stdout.write('{"rules": [{"name": "fuse"}], "profiles": []}'))",
       failure("action_refused", "存在显式代理保险丝规则，请先解除后再使用 TUN。")},
      {"sys.exit(1)", failure("action_refused", "防火墙检查失败；请检查执行权限、系统策略和防火墙服务。")},
      {"print('not json')", json::Value()},
  };
  for (const auto& f : firewalls) {
    fs::path shell = fs::path(home_.path()) / "powershell";
    // The temporary stream closes at the end of the statement. That matters because Linux refuses
    // to execute a file that is still open for writing. The assert makes the script fail unless
    // its third argument is -EncodedCommand, so a changed command line shows up as a different
    // reply.
    std::ofstream(shell) << "#!" << TARVEL_PYTHON << "\nimport sys\nassert sys.argv[3] == '-EncodedCommand'\n" << f.body << "\n";
    // A newly created file has no execute permission, so the engine could not run it without this.
    fs::permissions(shell, fs::perms::owner_all);
    auto checked = session({"--powershell", shell.string()});
    json::Value reply = checked->call(command("start", settings("socks5", R"(, "app_capture": true)")));
    // For output that is not JSON the code is fixed but the wording of the message is left open.
    if (f.answer.is_null()) {
      EXPECT_EQ(*reply.get("code"), json::Value("invalid_json")) << f.body;
    } else {
      EXPECT_EQ(reply, f.answer) << f.body;
    }
  }

  auto unbound = session({"--tun-adapters", "eth0"});
  EXPECT_EQ(unbound->call(command("start", settings("socks5", capture))),
            failure("action_refused", "Tarvel 的 TUN 网卡未启用，应用绑定没有启动。"));
  EXPECT_EQ(*unbound->call_text(R"({"op": "status"})").get("value")->get("core_running"), json::Value(false));
}

// A core may bind its controller after its listeners: the start waits for it within its
// own deadline, and a controller that never comes up still fails the start in time.
TEST_F(EngineStart, AControllerBoundLateIsWaitedForWithinTheDeadline) {
  fs::path knobs = fs::path(home_.path()) / "knobs.json";
  // Rewrites the whole knob file. Its path is fixed in the engine's environment, so a new delay
  // reaches the next core without a new session.
  auto bind_after = [&](int ms) {
    std::ofstream(knobs) << json::compact_json(json::Value(json::Object{{"controller_bind_delay_ms", ms}}), {});
  };
  bind_after(500);
  auto engine = session({}, {{"TARVEL_TESTCORE_KNOBS", knobs.string()}});
  ASSERT_EQ(engine->call(command("start", settings())), ok_null());
  EXPECT_EQ(curl(http_.url("/ok")).output, "ok");
  // The restarted core reads the same 500 ms delay, so the wait has to work on this path too.
  ASSERT_EQ(engine->call_text(R"({"op": "restart"})"), ok_null());
  EXPECT_EQ(curl(http_.url("/ok")).output, "ok");
  ASSERT_EQ(engine->call_text(R"({"op": "stop"})"), ok_null());

  // Two minutes is far beyond what the start may wait, so the controller cannot appear during the
  // check.
  bind_after(120000);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(engine->call(command("start", settings())), failure("action_refused", "无法连接内核以切换代理策略。"));
  auto took = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the start kept trying and did not give up at the first refused
  // connection; the upper bound shows that it stopped long before the 120 s delay ended.
  EXPECT_GE(took, 7s);
  EXPECT_LT(took, 14s);
  json::Value status = *engine->call_text(R"({"op": "status"})").get("value");
  EXPECT_EQ(*status.get("core_running"), json::Value(false));
  // The listeners come up before the controller, so the failed start has to take down a port that
  // could already be open.
  EXPECT_FALSE(sys::tcp_connect("127.0.0.1", port_, sys::deadline_in(500ms)));
}

// The test core counts its requests, which makes it visible whether a reply came from the core or
// from a reading the engine already had.
TEST_F(EngineStart, ConnectionsOfARunningRoute) {
  // Without a core, reading gives an empty view with zero totals, while closing is refused.
  auto idle = session();
  EXPECT_EQ(idle->call_text(R"({"op": "connections", "payload": {}})"),
            parse(R"({"ok": true, "value": {"running": false, "total": 0, "matched": 0, "connections": [],
                      "upload_total": 0, "download_total": 0}})"));
  EXPECT_EQ(idle->call_text(R"({"op": "close_connections", "payload": {}})"), failure("action_refused", "链路未运行。"));
  idle.reset();

  fs::path knobs = fs::path(home_.path()) / "knobs.json";
  fs::path counts = fs::path(home_.path()) / "counts.json";
  // `status` is the inside of a JSON object without its braces. An empty text gives `"status":
  // {}`, and `"GET /connections": 500` makes the core answer that request with 500. The file is
  // rewritten while the core runs.
  auto write_knobs = [&](std::string_view status) {
    std::ofstream(knobs) << fmt::format(R"({{"counts": "{}", "status": {{{}}}}})", counts.string(), status);
  };
  write_knobs("");
  // A key ending in a space counts every request whose line starts with it ("DELETE ").
  auto count = [&](std::string_view key) -> std::uint64_t {
    for (int i = 0; i < 50; ++i) {  // the core rewrites the file after each request
      // A read may meet a half-written file, so text that does not parse is tried again, up to 50
      // times at 20 ms, about 1 s. A key that is absent counts as 0, as does a file that never
      // parses.
      auto parsed = json::parse_json_text(read_file(counts));
      if (parsed && parsed->is_object()) {
        std::uint64_t n = 0;
        for (const json::Member& m : parsed->as_object()) {
          if (key.ends_with(' ') ? m.key.starts_with(key) : m.key == key) n += m.value.as_u64();
        }
        return n;
      }
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  };
  auto engine = session({}, {{"TARVEL_TESTCORE_KNOBS", knobs.string()}});
  ASSERT_EQ(engine->call(command("start", settings())), ok_null());
  // Runs as a child because the connection must stay open while the engine is asked about it; a
  // blocking curl would hold up the test.
  auto download = ChildProcess::start(
      {"curl", "-s", "-N", "-o", "/dev/null", "-x", fmt::format("http://127.0.0.1:{}", port_), http_.url("/stream")});
  ASSERT_TRUE(download);
  json::Value view;
  for (int i = 0; i < 100; ++i) {
    view = *engine->call_text(R"({"op": "connections", "payload": {}})").get("value");
    // The null check comes first because a failed reading might have no total.
    if (view.get("total") && *view.get("total") == json::Value(1)) break;
    std::this_thread::sleep_for(1100ms);  // past the shared reading's age
  }
  ASSERT_EQ(*view.get("running"), json::Value(true)) << json::compact_json(view, {});
  EXPECT_EQ(*view.get("total"), json::Value(1));
  EXPECT_EQ(*view.get("matched"), json::Value(1));
  // A reference into `view`, which must not be reassigned while `row` is in use; the id for the
  // close is taken from it further down.
  const json::Value& row = view.get("connections")->as_array().at(0);
  EXPECT_EQ(*row.get("host"), json::Value(kTestAddress));
  EXPECT_EQ(*row.get("network"), json::Value("TCP"));
  EXPECT_EQ(*row.get("entry"), parse(fmt::format(R"({{"kind": "port", "name": "固定端口 {}"}})", port_)));
  EXPECT_EQ(*row.get("outcome"), parse(R"({"kind": "route", "name": "R1"})"));
  EXPECT_EQ(*row.get("rule"), json::Value("未命中规则，走默认去向"));

  // A second reading within the second shares the first request.
  std::uint64_t gets = count("GET /connections");
  engine->call_text(R"({"op": "connections", "payload": {}})");
  EXPECT_EQ(count("GET /connections"), gets);

  EXPECT_EQ(engine->call_text(R"({"op": "close_connections", "payload": {"id": "abc"}})"),
            failure("action_refused", "连接标识无效。"));
  // The malformed id is turned away by the engine itself: no DELETE of any path has reached the
  // core.
  EXPECT_EQ(count("DELETE "), 0u);
  json::Value closing = json::Value(json::Object{
      {"op", "close_connections"}, {"payload", json::Value(json::Object{{"id", *row.get("id")}})}});
  EXPECT_EQ(engine->call(closing), ok_null());
  EXPECT_TRUE(download->wait(10s).has_value());  // the download ends with its connection

  // After the close the next reading asks the core again; a failing core is reported.
  write_knobs(R"("GET /connections": 500)");
  EXPECT_EQ(engine->call_text(R"({"op": "connections", "payload": {}})"),
            failure("action_refused", "无法读取内核的当前连接。"));
  write_knobs("");
  // Counted again because the failed request was counted too. One more request afterwards shows
  // that a failure is not shared the way a good reading is.
  gets = count("GET /connections");
  EXPECT_EQ(*engine->call_text(R"({"op": "connections", "payload": {}})").get("ok"), json::Value(true));
  EXPECT_EQ(count("GET /connections"), gets + 1);
  ASSERT_EQ(engine->call_text(R"({"op": "stop"})"), ok_null());
}

// The flush names a member, and the test then asks the core itself which member is selected
// instead of trusting the engine's reply.
TEST_F(EngineStart, DnsFlushSelectsTheMemberAndFlushes) {
  fs::path knobs = fs::path(home_.path()) / "knobs.json";
  fs::path counts = fs::path(home_.path()) / "counts.json";
  auto write_knobs = [&](std::string_view status) {
    std::ofstream(knobs) << fmt::format(R"({{"counts": "{}", "status": {{{}}}}})", counts.string(), status);
  };
  write_knobs("");
  std::uint16_t second = free_port(), smart = free_port();
  // Both routes use the same two nodes and differ in name and port.
  json::Value two = parse(fmt::format(R"({{
      "nodes": {{"e1": {{"type": "socks5", "server": "127.0.0.1", "port": {}}},
                 "x1": {{"type": "socks5", "server": "127.0.0.1", "port": {}}}}},
      "routes": [{{"name": "R1", "mode": "VPN直连", "entry": "e1", "exit": "x1", "port": {}}},
                 {{"name": "R2", "mode": "VPN直连", "entry": "e1", "exit": "x1", "port": {}}}],
      "system_proxy_route": "R1",
      "smart_routing": {{"enabled": true, "port": {}, "default": "R1", "rules": []}}}})",
                                      e1_.port, x1_.port, port_, second, smart));
  auto engine = session({}, {{"TARVEL_TESTCORE_KNOBS", knobs.string()}});
  ASSERT_EQ(engine->call(command("start_keep_proxy", two)), ok_null());
  EXPECT_EQ(engine->call_text(R"({"op": "flush_dns", "member": "tarvel-2-exit"})"), ok_null());
  // The controller's port and secret are read from the running engine, so this has to follow the
  // start.
  json::Value status = *engine->call_text(R"({"op": "status"})").get("value");
  json::Value group = engine->call(parse(fmt::format(
      R"({{"op": "controller", "port": {}, "secret": "{}", "method": "GET", "path": "/proxies/tarvel-dns"}})",
      status.get("endpoint")->get("port")->as_u64(), status.get("endpoint")->get("secret")->as_string())));
  // The controller's answer is JSON carried as text inside the engine's reply, so it is parsed a
  // second time.
  EXPECT_EQ(*parse(group.get("value")->get("body")->as_string()).get("now"), json::Value("tarvel-2-exit"));
  EXPECT_EQ(*parse(read_file(counts)).get("POST /cache/dns/flush"), json::Value(1));
  // The same command now meets a core that answers 500, and the engine must report that instead of
  // success.
  write_knobs(R"("POST /cache/dns/flush": 500)");
  EXPECT_EQ(engine->call_text(R"({"op": "flush_dns", "member": "tarvel-2-exit"})"),
            failure("action_refused", "内核未能刷新 DNS 缓存。"));
  ASSERT_EQ(engine->call_text(R"({"op": "stop_keep_proxy"})"), ok_null());
}

// Threads of the harness whose names start with `prefix`.
int harness_threads(std::uint32_t pid, std::string_view prefix) {
  int n = 0;
  // With an error code the iterator does not throw when the process is gone; the loop is then
  // empty and the result is 0.
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    // Linux keeps at most 15 characters of a thread name in comm, so a longer prefix would never
    // match. "tarvel-exit-mon" is exactly 15.
    std::string name = read_file(task.path() / "comm");
    if (name.starts_with(prefix)) ++n;
  }
  return n;
}

// A local echo server takes the place of the outside services and logs each probe with its time
// and port. The phases build on each other: both exits pass, both raise an alarm, R2 backs off and
// recovers, and R1 gets two forced checks.
TEST_F(EngineStart, TheExitGuardWatchesEachRoute) {
  // The second route has nodes of its own, so each exit node's log can show which route's probe
  // passed through it.
  auto e2 = start_microsocks();
  auto x2 = start_microsocks();
  ASSERT_TRUE(e2 && x2);
  std::uint16_t p2 = free_port();
  std::uint16_t echo_port = free_port();
  fs::path answers = fs::path(home_.path()) / "answers.json";
  fs::path requests = fs::path(home_.path()) / "echo.log";
  auto echo = ChildProcess::start({TARVEL_PYTHON, std::string(TARVEL_SOURCE_DIR) + "/tests/engine/exit_echo.py", kTestAddress,
                                   std::to_string(echo_port), answers.string(), requests.string()});
  // The server must be listening before the engine starts; otherwise the first probe could fail
  // and the log would not say that the first attempt passed.
  ASSERT_TRUE(echo && echo->wait_for_output("ready", 5s));
  // Replaces the answers file, keyed by route port: a string is the address to report, a number a
  // status to fail with. A port without an entry gets an answer that matches `expected`.
  auto answer = [&](std::string_view json_text) { std::ofstream(answers) << json_text; };
  json::Value doc = parse(fmt::format(R"({{
      "nodes": {{"e1": {{"type": "socks5", "server": "127.0.0.1", "port": {}}},
                 "x1": {{"type": "socks5", "server": "127.0.0.1", "port": {}}},
                 "e2": {{"type": "socks5", "server": "127.0.0.1", "port": {}}},
                 "x2": {{"type": "socks5", "server": "127.0.0.1", "port": {}}}}},
      "routes": [{{"name": "R1", "mode": "VPN直连", "entry": "e1", "exit": "x1", "port": {}, "expected": "9.9.9.9"}},
                 {{"name": "R2", "mode": "VPN直连", "entry": "e2", "exit": "x2", "port": {}, "expected": "9.9.9.9"}}],
      "system_proxy_route": "R1", "system_proxy_enabled": true}})",
                                      e1_.port, x1_.port, e2->port, x2->port, port_, p2));
  // The doubled braces leave a literal {port} in the address for the engine to fill in. The port
  // in each request is what lets probes_of tell the routes apart.
  auto engine = session({"--exit-echo", fmt::format("http://{}:{}/?port={{port}}", kTestAddress, echo_port)});
  auto statuses = [&] { return *engine->call_text(R"({"op": "exit_guard"})").get("value")->get("statuses"); };
  auto status_is = [&](const char* route, std::string_view text) {
    // A route may not be listed yet, so the pointer is checked before it is read.
    return eventually([&] { json::Value s = statuses(); return s.get(route) && *s.get(route) == json::Value(text); }, 3s);
  };
  // Gives the probe times of one route in log order. Each line holds a time and a port, and
  // reading stops at the first line that does not fit.
  auto probes_of = [&](std::uint16_t port) {
    std::vector<double> times;
    std::istringstream lines(read_file(requests));
    double at;
    std::uint16_t p;
    while (lines >> at >> p) {
      if (p == port) times.push_back(at);
    }
    return times;
  };

  ASSERT_EQ(engine->call(command("start", doc)), ok_null());
  EXPECT_TRUE(status_is("R1", "出口正常"));
  EXPECT_TRUE(status_is("R2", "出口正常"));
  EXPECT_TRUE(x1_.saw(fmt::format("connected to {}:{}", kTestAddress, echo_port)));
  EXPECT_TRUE(x2->saw(fmt::format("connected to {}:{}", kTestAddress, echo_port)));
  std::string text = log();
  EXPECT_NE(text.find(fmt::format("链路 R1 · 端口 {}：出口正常", port_)), std::string::npos) << text;
  const std::string passed = "链路 R1 首次核验通过：监控开始后 ";
  std::size_t first_pass = text.find(passed);
  ASSERT_NE(first_pass, std::string::npos) << text;
  // The elapsed time varies from run to run, so the shape is compared first; the next check then
  // requires the attempt number to be exactly 1.
  EXPECT_EQ(numbers_as_n(text, first_pass + passed.size()), "N.N s，第 N 次探测");
  EXPECT_TRUE(text.substr(first_pass, text.find_first_of("\r\n", first_pass) - first_pass).ends_with("s，第 1 次探测"));
  std::uint32_t pid = engine->pid();
  // One monitor thread for each of the two routes; the other workers appear once, however many
  // routes run.
  EXPECT_EQ(harness_threads(pid, "tarvel-exit-mon"), 2);
  EXPECT_EQ(harness_threads(pid, "tarvel-claude-r"), 1);
  EXPECT_EQ(harness_threads(pid, "tarvel-claude-m"), 1);
  EXPECT_EQ(harness_threads(pid, "tarvel-route-fu"), 1);
  // The guard group still rejects although both exits have passed.
  EXPECT_EQ(group_now(*engine, "tarvel-claude-guard"), "REJECT");

  answer(fmt::format(R"({{"{}": "8.8.4.4", "{}": 503}})", port_, p2));
  // The number of probes so far is the index of the next one, so times[forced] below is the first
  // probe after this point.
  std::size_t forced = probes_of(p2).size();
  engine->call_text(R"({"op": "recheck", "route": "R1"})");
  engine->call_text(R"({"op": "recheck", "route": "R2"})");
  EXPECT_TRUE(status_is("R1", "报警：出口 IP 不符 · 8.8.4.4"));
  EXPECT_TRUE(status_is("R2", "报警：出口无法核验"));
  text = log();
  EXPECT_NE(text.find(fmt::format("WARNING tarvel.exit_guard: 链路 R1 · 端口 {}：报警：出口 IP 不符 · 8.8.4.4", port_)),
            std::string::npos) << text;
  json::Value events = *engine->call_text(R"({"op": "events"})").get("value");
  // A set, because an alarm may be recorded more than once; the exact comparison also rules out
  // any further reason from this source.
  std::set<std::string> reasons;
  for (const auto& e : events.as_array()) {
    if (*e.get("source") == json::Value("check.exit_guard")) reasons.insert(e.get("reason")->as_string());
  }
  EXPECT_EQ(reasons, (std::set<std::string>{"exit_mismatch", "exit_unavailable"}));

  // R2 backs off 2 s, then 4 s; answering again, the next probe finds it recovered.
  ASSERT_TRUE(eventually([&] { return probes_of(p2).size() >= forced + 3; }, 9s));
  auto times = probes_of(p2);
  EXPECT_NEAR(times[forced + 1] - times[forced], 2, 0.5);
  EXPECT_NEAR(times[forced + 2] - times[forced + 1], 4, 0.5);
  answer("{}");
  // Should the pause double again to 8 s, the next probe still falls within these 10 s.
  EXPECT_TRUE(eventually([&] { return *statuses().get("R2") == json::Value("出口正常"); }, 10s));
  text = log();
  EXPECT_NE(text.find(fmt::format("链路 R2 · 端口 {}：恢复 · 出口正常", p2)), std::string::npos) << text;
  // Equal first and last positions mean there is no second copy: a recovery must not be logged as
  // another first pass.
  EXPECT_EQ(text.find("链路 R2 首次核验通过"), text.rfind("链路 R2 首次核验通过")) << "one first-verification line";

  // Two forced checks half a second apart: the second probe comes 2 s after the first.
  std::size_t before = probes_of(port_).size();
  engine->call_text(R"({"op": "recheck", "route": "R1"})");
  std::this_thread::sleep_for(500ms);
  engine->call_text(R"({"op": "recheck", "route": "R1"})");
  ASSERT_TRUE(eventually([&] { return probes_of(port_).size() >= before + 2; }, 5s));
  times = probes_of(port_);
  // The limit is 2 s less a small allowance for timing. A second check run at once would show a
  // gap of about 0.5 s.
  EXPECT_GE(times[before + 1] - times[before], 1.9);

  ASSERT_EQ(engine->call_text(R"({"op": "stop"})"), ok_null());
  // The engine process is still alive, so the threads must have ended by themselves. They may
  // finish shortly after the stop is answered, hence the polling.
  EXPECT_TRUE(eventually([&] {
    return harness_threads(pid, "tarvel-exit-mon") + harness_threads(pid, "tarvel-claude-") +
               harness_threads(pid, "tarvel-route-") == 0;
  }, 2s));
}

TEST_F(EngineStart, TheRealExitProbeAsksTheEchoServicesThroughTheRoute) {
  TestCa ca;
  ASSERT_TRUE(ca.ok());
  // The handler may run while the test changes the address, so both sides take the mutex. Both
  // variables are declared before the server and so outlive it.
  std::mutex mutex;
  std::string exit_ip = "198.51.100.7";
  ScriptedHttpsServer echo(ca, "127.0.0.5", 0, [&](const std::string&) {
    std::lock_guard lock(mutex);
    // The line break after the address must be removed before the comparison with `expected`, or
    // the exit would never pass.
    return http_reply(200, exit_ip + "\n");
  });
  ASSERT_TRUE(echo.ok());
  fs::path endpoints = fs::path(home_.path()) / "endpoints.json";
  std::ofstream(endpoints) << fmt::format(
      R"({{"https_port": {}, "tls_ca_file": "{}", "check_hosts": {{"echo_v4_a": "127.0.0.5", "echo_v4_b": "127.0.0.6",)"
      R"( "split_cn": "127.0.0.7", "split_google": "127.0.0.8"}}}})",
      echo.port(), ca.ca_file());
  json::Value doc = parse(fmt::format(R"({{
      "nodes": {{"e1": {{"type": "socks5", "server": "127.0.0.1", "port": {}}},
                 "x1": {{"type": "socks5", "server": "127.0.0.1", "port": {}}}}},
      "routes": [{{"name": "R1", "mode": "VPN直连", "entry": "e1", "exit": "x1", "port": {}, "expected": "198.51.100.7"}}],
      "system_proxy_route": "R1", "system_proxy_enabled": true}})",
                                      e1_.port, x1_.port, port_));
  auto engine = session({"--real-exit-probe"}, {{"TARVEL_TEST_ENDPOINTS", endpoints.string()}});
  auto status_is = [&](std::string_view text, std::chrono::seconds within) {
    return eventually([&] {
      json::Value s = *engine->call_text(R"({"op": "exit_guard"})").get("value")->get("statuses");
      return s.get("R1") && *s.get("R1") == json::Value(text);
    }, within);
  };
  ASSERT_EQ(engine->call(command("start", doc)), ok_null());
  EXPECT_TRUE(status_is("出口正常", 15s));
  // front() on an empty list is undefined, so this check has to be fatal.
  ASSERT_FALSE(echo.requests().empty());
  // The comparison pins the order of the headers as well as their values.
  EXPECT_TRUE(echo.requests().front().starts_with(
      "GET / HTTP/1.1\r\nAccept-Encoding: identity\r\nHost: 127.0.0.5\r\nAccept: text/plain\r\n"))
      << echo.requests().front();
  {
    // The lock ends with this block; held any longer, it would block the handler that has to
    // answer the recheck.
    std::lock_guard lock(mutex);
    exit_ip = "198.51.100.8";
  }
  engine->call_text(R"({"op": "recheck", "route": "R1"})");
  EXPECT_TRUE(status_is("报警：出口 IP 不符 · 198.51.100.8", 10s));
  engine->call_text(R"({"op": "stop"})");
}

// Both routes still carry an expected address, so the missing monitors are due to the switch and
// not to a lack of anything to check.
TEST_F(EngineStart, WithTheExitGuardOffTheGroupsOpen) {
  fs::path knobs = fs::path(home_.path()) / "knobs.json";
  fs::path counts = fs::path(home_.path()) / "counts.json";
  std::ofstream(knobs) << json::compact_json(json::Value(json::Object{{"counts", counts.string()}}), {});
  std::uint16_t p2 = free_port();
  json::Value doc = parse(fmt::format(R"({{
      "nodes": {{"e1": {{"type": "socks5", "server": "127.0.0.1", "port": {}}},
                 "x1": {{"type": "socks5", "server": "127.0.0.1", "port": {}}}}},
      "routes": [{{"name": "R1", "mode": "VPN直连", "entry": "e1", "exit": "x1", "port": {}, "expected": "9.9.9.9"}},
                 {{"name": "R2", "mode": "VPN直连", "entry": "e1", "exit": "x1", "port": {}, "expected": "9.9.9.9"}}],
      "system_proxy_route": "R1", "system_proxy_enabled": true, "exit_guard_enabled": false}})",
                                      e1_.port, x1_.port, port_, p2));
  auto engine = session({}, {{"TARVEL_TESTCORE_KNOBS", knobs.string()}});
  ASSERT_EQ(engine->call(command("start", doc)), ok_null());
  EXPECT_EQ(harness_threads(engine->pid(), "tarvel-exit-mon"), 0);
  EXPECT_EQ(group_now(*engine, "tarvel-claude-domain-fence"), "PASS");
  EXPECT_EQ(group_now(*engine, "tarvel-claude-guard"), "PASS");
  // The second route's guard group points at its exit, so traffic can pass without a check having
  // succeeded.
  EXPECT_EQ(group_now(*engine, "tarvel-2-guard"), "tarvel-2-exit");
  json::Value counted = parse(read_file(counts));
  // The pointer is tested fatally before it is read; the message prints all counted requests,
  // which shows what the core was asked instead.
  ASSERT_NE(counted.get("PUT /proxies/tarvel-2-guard"), nullptr) << json::compact_json(counted, {});
  EXPECT_EQ(*counted.get("PUT /proxies/tarvel-2-guard"), json::Value(1));
  ASSERT_EQ(engine->call_text(R"({"op": "stop"})"), ok_null());
}

}  // namespace
}  // namespace tarvel::testing
