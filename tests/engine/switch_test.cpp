// A running core changes route, exit and ordinary node in place, the system proxy follows
// while it is still the engine's, and the two checks of a running engine (application
// bindings, a route through a temporary listener core) answer. Runs in a network namespace
// of its own whose loopback also holds 100.64.7.2, an address the built rules do not send
// DIRECT, so traffic really passes the route's nodes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "common/sys/socket.h"
#include "tests/engine/engine_session.h"
#include "tests/helpers/child_process.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/loopback_http_server.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;

// Gives each test five local SOCKS nodes, its own ports and a temporary home, and builds the
// settings documents that are sent to an engine session. Documents from one test share the same
// nodes and ports, so a current and target pair differs only in the arguments passed to
// document(). Results are read from four places: what a node saw, the request counts the core
// writes, the engine's log and the proxy store file. The engine is a local of the test body, so it
// is gone before these members are destroyed.
class EngineSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion here ends SetUp, and gtest then skips the test body, so no test runs with
    // a node missing.
    for (auto* node : {&e1_, &x1_, &e2_, &x2_, &x3_}) {
      auto started = start_microsocks();
      ASSERT_TRUE(started) << started.error();
      *node = std::move(*started);
    }
    // Chosen once per test and not per document: a switch between two documents must keep P1 and
    // P2 where they are, or it would also be a change of ports.
    p1_ = free_port();
    p2_ = free_port();
    smart_ = free_port();
    store_ = fs::path(home_.path()) / "proxy-store.json";
    knobs_ = fs::path(home_.path()) / "knobs.json";
    counts_ = fs::path(home_.path()) / "counts.json";
    // The knobs file has to exist before a session starts, because the session only hands over its
    // path through the environment.
    write_knobs("");
  }

  // R1 (e1 -> x1 on P1) and R2 (e2 -> x2 on P2); `extra` members go into the document.
  json::Value document(std::string_view system_route, std::string_view r1_exit = "x1", std::string_view extra = "",
                       std::string_view more_nodes = "", std::string_view more_routes = "") const {
    // The doubled braces are fmt's escape for a literal brace. The optional fragments are pasted
    // straight after an existing member or element, so a fragment that is not empty must begin
    // with a comma. R1's expected address is read from r1_expected_ at the time of the call; a
    // test that needs one sets the field before building its documents.
    return parse(fmt::format(R"({{
      "nodes": {{"e1": {{"type": "socks5", "server": "127.0.0.1", "port": {}}},
                 "x1": {{"type": "socks5", "server": "127.0.0.1", "port": {}}},
                 "e2": {{"type": "socks5", "server": "127.0.0.1", "port": {}}},
                 "x2": {{"type": "socks5", "server": "127.0.0.1", "port": {}}},
                 "x3": {{"type": "socks5", "server": "127.0.0.1", "port": {}}}{}}},
      "routes": [{{"name": "R1", "mode": "VPN直连", "entry": "e1", "exit": "{}", "port": {}, "expected": "{}"}},
                 {{"name": "R2", "mode": "VPN直连", "entry": "e2", "exit": "x2", "port": {}}}{}],
      "system_proxy_route": "{}", "system_proxy_enabled": true{}}})",
                             e1_.port, x1_.port, e2_.port, x2_.port, x3_.port, more_nodes, r1_exit, p1_, r1_expected_, p2_, more_routes,
                             system_route, extra));
  }
  // Returns a fragment for document()'s `extra`, leading comma included. With "o1" it ends in
  // `"rules": [], "ordinary_node": "o1"}`; with no argument the ordinary_node member is left out
  // altogether instead of being sent empty.
  std::string smart(std::string_view ordinary = "") const {
    std::string node = ordinary.empty() ? "" : fmt::format(R"(, "ordinary_node": "{}")", ordinary);
    return fmt::format(R"(, "smart_routing": {{"enabled": true, "port": {}, "rules": []{}}})", smart_, node);
  }
  static json::Value command(std::string_view op, const json::Value& settings) {
    return json::Value(json::Object{{"op", std::string(op)}, {"settings", settings}});
  }
  // Carries both documents in full, so the caller must pass as `current` the one that the last
  // successful call put in force. A refused switch leaves that unchanged.
  static json::Value switching(const json::Value& current, const json::Value& target, bool rollback = false) {
    return json::Value(
        json::Object{{"op", "switch"}, {"current", current}, {"target", target}, {"rollback", rollback}});
  }
  // The store file stands in for the system's proxy setting, which lets a test read and edit it.
  // Two sessions in one test share the same home, so the first has to end before the second
  // starts.
  std::unique_ptr<EngineSession> session(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> all = {"--proxy-store", store_.string()};
    all.insert(all.end(), flags.begin(), flags.end());
    return std::make_unique<EngineSession>(TARVEL_STAGE_DIR, home_.path(), all,
                                           std::vector<sys::EnvVar>{{"TARVEL_TESTCORE_KNOBS", knobs_.string()}});
  }
  // Uses the port as an HTTP proxy and gives up after ten seconds. The output equals "ok" only if
  // the request got through to the test server and back.
  RunResult curl(std::uint16_t port) {
    return run_command({"curl", "-s", "-m", "10", "-x", fmt::format("http://127.0.0.1:{}", port), http_.url("/ok")});
  }
  // Matches the node's own record of a connection to the test server. Each caller asks about an
  // exit that no earlier step of its test should have used, so a connection made before the switch
  // can't satisfy the check.
  bool passed(const ProxyServer& node) const { return node.saw(fmt::format("connected to {}:{}", kTestAddress, http_.port())); }
  // `status` is the inside of a JSON object: `"PUT /configs": 200` yields `"status": {"PUT
  // /configs": 200}`, and an empty string yields an empty object. The temporary stream closes at
  // the end of the statement, so the file is complete before the next engine call.
  void write_knobs(std::string_view status) {
    std::ofstream(knobs_) << fmt::format(R"({{"counts": "{}", "status": {{{}}}}})", counts_.string(), status);
  }
  // The controller requests the core has counted so far.
  json::Value counts() const {
    // A counts file that is absent or does not parse reads as an empty object, which makes count()
    // return 0 for a request that was never made.
    auto parsed = json::parse_json_text(read_file(counts_));
    return parsed && parsed->is_object() ? *parsed : json::Value(json::Object{});
  }
  std::uint64_t count(std::string_view key) const {
    json::Value all = counts();
    const json::Value* n = all.get(key);
    return n ? n->as_u64() : 0;
  }
  std::string log() const { return read_file(fs::path(home_.path()) / "logs" / "tarvel.log"); }
  json::Value store() const { return parse(read_file(store_)); }

  LoopbackHttpServer http_{kTestAddress};
  ProxyServer e1_, x1_, e2_, x2_, x3_;
  std::uint16_t p1_ = 0, p2_ = 0, smart_ = 0;
  std::string r1_expected_;
  TempDir home_;
  fs::path store_, knobs_, counts_;
};

// One engine goes through every step, so the counts add up from the start and each step begins
// from the document the last successful switch left in force.
TEST_F(EngineSwitch, TheSelectedRouteMovesWithoutAReloadAndAnExitChangeReloads) {
  json::Value on_r1 = document("R1", "x1", smart());
  json::Value on_r2 = document("R2", "x1", smart());
  auto engine = session();
  ASSERT_EQ(engine->call(command("start", on_r1)), ok_null());
  EXPECT_EQ(curl(smart_).output, "ok");
  EXPECT_TRUE(passed(x1_));

  ASSERT_EQ(engine->call(switching(on_r1, on_r2)), ok_null());
  EXPECT_EQ(group_now(*engine, "tarvel-selected-route"), "tarvel-2-exit");
  EXPECT_EQ(group_now(*engine, "tarvel-dns"), "tarvel-2-exit");
  EXPECT_EQ(curl(smart_).output, "ok");
  EXPECT_TRUE(passed(x2_));
  std::string text = log();
  EXPECT_NE(text.find(fmt::format("INFO tarvel.timeline: 在线更新 · 固定端口 {} → {} · 切换出口\r\n", p1_, p2_)),
            std::string::npos) << text;
  // The selection moved while the configuration was never sent again: the groups were switched
  // inside the running core.
  EXPECT_EQ(count("PUT /configs"), 0u);

  // The same document twice: nothing reaches the core.
  json::Value before = counts();
  // The whole counts object is compared, not one key, so a request of any counted kind would show
  // up.
  ASSERT_EQ(engine->call(switching(on_r2, on_r2)), ok_null());
  EXPECT_EQ(counts(), before);

  // A new route on a port another program holds fails before the core is asked anything.
  std::uint16_t held_port = free_port();
  // The listener stays in scope and keeps the port taken while the engine tries to add R3 on it.
  auto held = sys::Listener::bind("127.0.0.1", held_port);
  ASSERT_TRUE(held);
  json::Value with_r3 = document("R2", "x1", smart(), "",
                                 fmt::format(R"(, {{"name": "R3", "mode": "VPN直连", "entry": "e1", "exit": "x3", "port": {}}})",
                                             held_port));
  json::Value refused = engine->call(switching(on_r2, with_r3));
  EXPECT_EQ(*refused.get("ok"), json::Value(false));
  EXPECT_EQ(*refused.get("code"), json::Value("io_error")) << json::compact_json(refused, {});
  EXPECT_EQ(counts(), before);

  // R1's exit moved to x3: one reload in place, and P1 leaves through x3.
  json::Value moved = document("R2", "x3", smart());
  // The current document is still on_r2, since the refused switch took no effect. R2 remains
  // selected, which is why the log line names P2 on both sides although it is R1 that changes.
  ASSERT_EQ(engine->call(switching(on_r2, moved)), ok_null());
  EXPECT_EQ(count("PUT /configs"), 1u);
  text = log();
  EXPECT_NE(text.find(fmt::format("在线更新 · 固定端口 {} → {} · 重载规则\r\n", p2_, p2_)), std::string::npos) << text;
  // Goes through P1 directly, because the smart port follows the selected route R2 and would never
  // reach x3.
  EXPECT_EQ(curl(p1_).output, "ok");
  EXPECT_TRUE(passed(x3_));

  // A core that does not answer 204 to the reload fails the switch; the rollback goes through.
  write_knobs(R"("PUT /configs": 200)");
  // 200 is a success status in HTTP, yet the switch must still fail: only the exact 204 counts as
  // applied.
  EXPECT_EQ(engine->call(switching(moved, on_r2)), failure("action_refused", "内核未能在线应用所选出口。"));
  write_knobs("");
  // Same pair of documents as the failed call. What differs is the rollback flag, which the log
  // line reports, and the forced status, which has been cleared.
  ASSERT_EQ(engine->call(switching(moved, on_r2, true)), ok_null());
  EXPECT_NE(log().find(fmt::format("在线更新 · 固定端口 {} → {} · 回滚\r\n", p2_, p2_)), std::string::npos);
  ASSERT_EQ(engine->call_text(R"({"op": "stop"})"), ok_null());
}

// Thread ids of the harness whose names start with `prefix`.
std::set<std::string> thread_ids(std::uint32_t pid, std::string_view prefix) {
  // Each entry under /proc/<pid>/task is one thread, named by its id, and its comm file holds the
  // thread's name. Linux keeps only 15 characters of a name, which "tarvel-exit-mon" fills
  // exactly. A process that can't be listed gives an empty set.
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    if (read_file(task.path() / "comm").starts_with(prefix)) ids.insert(task.path().filename().string());
  }
  return ids;
}

TEST_F(EngineSwitch, AReloadRenewsTheExitMonitor) {
  // Must come before the two document() calls, which copy the value into R1.
  r1_expected_ = "9.9.9.9";
  json::Value on_r1 = document("R1");
  json::Value moved = document("R1", "x3");
  auto engine = session();
  ASSERT_EQ(engine->call(command("start_keep_proxy", on_r1)), ok_null());
  std::set<std::string> monitors = thread_ids(engine->pid(), "tarvel-exit-mon");
  ASSERT_EQ(monitors.size(), 1u);
  ASSERT_EQ(engine->call(switching(on_r1, moved)), ok_null());
  EXPECT_EQ(count("PUT /configs"), 1u);
  // Thread ids tell a new monitor from the old one, since both have the same name. If the first
  // was {410}, then {410, 415} and {} both keep the wait going and {415} ends it: the old thread
  // must be gone and exactly one new one running.
  EXPECT_TRUE(eventually([&] {
    std::set<std::string> now = thread_ids(engine->pid(), "tarvel-exit-mon");
    return now.size() == 1 && now != monitors;
  }, 2s));
  ASSERT_EQ(engine->call_text(R"({"op": "stop_keep_proxy"})"), ok_null());
}

TEST_F(EngineSwitch, TheOrdinaryNodeChangesThroughItsProvider) {
  auto o1 = start_microsocks();
  auto o2 = start_microsocks();
  ASSERT_TRUE(o1 && o2);
  // Both documents list both nodes, so the only difference between them is the name in
  // ordinary_node.
  std::string nodes = fmt::format(R"(, "o1": {{"type": "socks5", "server": "127.0.0.1", "port": {}}},
                                     "o2": {{"type": "socks5", "server": "127.0.0.1", "port": {}}})",
                                  o1->port, o2->port);
  json::Value first = document("R1", "x1", smart("o1"), nodes);
  json::Value second = document("R1", "x1", smart("o2"), nodes);
  auto engine = session();
  ASSERT_EQ(engine->call(command("start_keep_proxy", first)), ok_null());
  EXPECT_EQ(curl(smart_).output, "ok");
  EXPECT_TRUE(passed(*o1));

  std::size_t timeline = log().find("tarvel.timeline");
  ASSERT_EQ(engine->call(switching(first, second)), ok_null());
  // One update of the provider and no reload: the node is replaced without sending the
  // configuration again.
  EXPECT_EQ(count("PUT /providers/proxies/ordinary"), 1u);
  EXPECT_EQ(count("PUT /configs"), 0u);
  EXPECT_EQ(log().find("tarvel.timeline"), timeline);
  EXPECT_EQ(curl(smart_).output, "ok");
  EXPECT_TRUE(passed(*o2));
  ASSERT_EQ(engine->call_text(R"({"op": "stop_keep_proxy"})"), ok_null());
}

TEST_F(EngineSwitch, TheSystemProxyFollowsOnlyWhileItIsTheEngines) {
  json::Value on_r1 = document("R1");
  json::Value on_r2 = document("R2");
  auto engine = session();
  ASSERT_EQ(engine->call(command("start", on_r1)), ok_null());
  // This test uses "start" because the engine has to write the proxy setting itself before a
  // switch can move it from P1 to P2.
  EXPECT_EQ(*store().get("ProxyServer"), parse(fmt::format(R"(["127.0.0.1:{}", 1])", p1_)));
  ASSERT_EQ(engine->call(switching(on_r1, on_r2)), ok_null());
  EXPECT_EQ(*store().get("ProxyServer"), parse(fmt::format(R"(["127.0.0.1:{}", 1])", p2_)));

  // The user points the setting elsewhere: the next switch leaves it.
  json::Value changed = store();
  // Only this value is replaced in a copy of the store; the other entries go back as they were, so
  // the address alone shows that the setting is no longer the engine's.
  changed.as_object().set("ProxyServer", parse(R"(["10.0.0.1:8080", 1])"));
  std::ofstream(store_, std::ios::trunc) << json::compact_json(changed, {});
  ASSERT_EQ(engine->call(switching(on_r2, on_r1)), ok_null());
  EXPECT_EQ(*store().get("ProxyServer"), parse(R"(["10.0.0.1:8080", 1])"));
  ASSERT_EQ(engine->call_text(R"({"op": "stop_keep_proxy"})"), ok_null());
}

TEST_F(EngineSwitch, BindingChecksNeedACapturingCore) {
  auto check = [](const json::Value& settings, std::uint64_t index) {
    return json::Value(json::Object{{"op", "check_bindings"}, {"settings", settings}, {"index", index}});
  };
  // The second binding names R9, a route that document() does not define. It is used only in the
  // document given to the check, never to start a core.
  std::string capture = R"(, "app_capture": true, "tun_scope": "all",
      "bindings": [{"kind": "name", "process": "curl.exe", "route": "R1"}, {"kind": "name", "process": "x.exe", "route": "R9"}])";
  // A binding's route must have a known exit; the check reads its own document.
  r1_expected_ = "9.9.9.9";
  std::string bound = R"(, "app_capture": true, "tun_scope": "all",
      "bindings": [{"kind": "name", "process": "curl.exe", "route": "R1"}])";
  json::Value started = document("R1", "x1", bound);
  json::Value doc = document("R1", "x1", capture);
  json::Value plain = document("R1");
  const json::Value refused = failure("action_refused", "请先启动 Tarvel 并启用应用绑定。");

  auto engine = session();
  EXPECT_EQ(engine->call(check(doc, 0)), refused);
  // A running core is not enough: this one was started without app_capture and gets the same
  // refusal as no core at all. Index 5 is out of range for two bindings, so the refusal also shows
  // which test comes first.
  ASSERT_EQ(engine->call(command("start_keep_proxy", plain)), ok_null());
  EXPECT_EQ(engine->call(check(doc, 5)), refused) << "the core comes before the settings";
  ASSERT_EQ(engine->call_text(R"({"op": "stop_keep_proxy"})"), ok_null());
  engine.reset();

  auto captured = session({"--tun-adapters", "TarvelTun"});
  ASSERT_EQ(captured->call(command("start_keep_proxy", started)), ok_null());
  // The core was started with one binding, the checked document has two. Index 5 is past the end
  // of the list, index 1 finds the binding but no route R9, and index 0 resolves to R1. Had the
  // check used the started settings, index 1 would have been out of range too.
  EXPECT_EQ(captured->call(check(doc, 5)), failure("internal_error", "IndexError: list index out of range"));
  EXPECT_EQ(captured->call(check(doc, 1)), failure("internal_error", "StopIteration"));
  EXPECT_EQ(captured->call(check(doc, 0)), parse(R"({"ok": true, "value": [0, 0]})"));
  ASSERT_EQ(captured->call_text(R"({"op": "stop_keep_proxy"})"), ok_null());
}

TEST_F(EngineSwitch, AListenerCheckGetsItsOwnControllerAndEndsItsCore) {
  fs::path dump = fs::path(home_.path()) / "dump.txt";
  // Replaces the knobs that SetUp wrote, so this test has a dump of the configuration the core was
  // given and no request counts.
  std::ofstream(knobs_) << json::compact_json(json::Value(json::Object{{"dump", dump.string()}}), {});
  // One port serves all three checks, so each core must have let go of it before the next check
  // can listen there.
  std::uint16_t listener = free_port();
  auto listen_check = [&](const ProxyServer& node, bool controller) {
    // The configuration names no controller and no secret; whatever the dump shows of these was
    // added by the engine.
    json::Value config = parse(fmt::format(R"({{
        "mode": "rule", "proxies": [{{"name": "n1", "type": "socks5", "server": "127.0.0.1", "port": {}}}],
        "listeners": [{{"name": "l1", "type": "mixed", "listen": "127.0.0.1", "port": {}, "proxy": "n1"}}],
        "rules": ["MATCH,n1"]}})",
                                           node.port, listener));
    return json::Value(json::Object{{"op", "listen_check"}, {"config", config}, {"port", listener},
                                    {"controller", controller},
                                    {"url", http_.url(controller ? "/generate_204" : "/ok")}});
  };
  auto engine = session();

  json::Value measured = engine->call(listen_check(x1_, true));
  ASSERT_EQ(*measured.get("ok"), json::Value(true)) << json::compact_json(measured, {});
  EXPECT_EQ(measured.get("value")->get("delay")->kind(), json::Kind::U64) << json::compact_json(measured, {});
  auto given = json::parse_json_text(read_file(dump));
  ASSERT_TRUE(given && given->is_object()) << read_file(dump);
  std::string controller = given->get("external-controller")->as_string();
  EXPECT_TRUE(controller.starts_with("127.0.0.1:")) << controller;
  EXPECT_NE(controller, fmt::format("127.0.0.1:{}", listener));
  EXPECT_EQ(given->get("secret")->as_string().size(), 43u);
  EXPECT_EQ(*given->get("unified-delay"), json::Value(true));
  // A refused connection shows that the temporary core has gone by the time the engine answers.
  EXPECT_FALSE(sys::tcp_connect("127.0.0.1", listener, sys::deadline_in(500ms)));

  // Without a controller the page is fetched through the port.
  json::Value fetched = engine->call(listen_check(x1_, false));
  EXPECT_EQ(*fetched.get("value")->get("fetched"), json::Value("ok")) << json::compact_json(fetched, {});
  EXPECT_FALSE(sys::tcp_connect("127.0.0.1", listener, sys::deadline_in(500ms)));

  // A dead node: no delay, and the core still ends.
  x3_.process.kill();
  json::Value dead = engine->call(listen_check(x3_, true));
  ASSERT_EQ(*dead.get("ok"), json::Value(true)) << json::compact_json(dead, {});
  EXPECT_TRUE(dead.get("value")->get("delay")->is_null());
  EXPECT_FALSE(sys::tcp_connect("127.0.0.1", listener, sys::deadline_in(500ms)));
}

}  // namespace
}  // namespace tarvel::testing
