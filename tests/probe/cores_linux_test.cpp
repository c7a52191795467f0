// The probe's test cores for real: the stand-in core, microsocks nodes and loopback
// HTTP and HTTPS helpers.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tests/helpers/core_process.h"
#include "tests/helpers/loopback_http_server.h"
#include "tests/helpers/loopback_https_echo.h"
#include "tests/probe/probe_session.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives a real probe process through ProbeSession: a test sends it JSON commands and checks the
// JSON events that come back, matched to their command by id. For latency, init must be answered
// with ready before test is sent; exits and listen each bring a core, folder and config of their
// own. The cores route through a working SOCKS node or a dead one towards loopback HTTP and HTTPS
// helpers. Several tests end by looking for leftover go-probe- folders, once the events or the end
// of the output show that the work is over.
json::Value socksNode(const std::string& name, std::uint16_t port) {
  return json::Object{{"name", name}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", port}};
}

json::Object command(const std::string& op, const std::string& id) { return json::Object{{"op", op}, {"id", id}}; }

// The events as lines, for a failure's message.
std::string shown(const std::vector<json::Value>& events) {
  std::string out;
  for (const json::Value& e : events) out += "\n  " + json::compact_json(e, {});
  return out;
}

json::Array names(std::initializer_list<const char*> list) {
  json::Array out;
  for (const char* n : list) out.emplace_back(n);
  return out;
}

// The folders the probe has made for its cores and not yet removed. A `dir` that cannot be opened
// gives an empty list.
std::vector<std::string> goProbeFolders(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().rfind("go-probe-", 0) == 0) out.push_back(entry.path().string());
  }
  return out;
}

// Live (not yet reaped or zombie) processes whose command line mentions the text.
std::vector<int> processesMentioning(const std::string& needle) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    // Arguments are parted by NUL bytes, so the needle must lie within one argument. A zombie's
    // command line reads as empty, as does that of a process gone since the listing, so neither is
    // counted.
    std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (all.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Gives each test a live SOCKS node, a dead one, an HTTP target and a folder. A ProbeSession is a
// local of the test body, so it goes before these members do.
class ProbeCores : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = start_microsocks();
    ASSERT_TRUE(node) << node.error();
    node_ = std::move(*node);
    deadPort_ = free_port();
  }

  // Fills in what init and exits have in common. It works on a copy and returns it, so a caller
  // can go on changing the result.
  json::Object withCore(json::Object cmd, json::Array proxies) {
    cmd.set("core", kCoreProgram);
    cmd.set("dir", dir_.path());
    cmd.set("config", json::Object{{"proxies", std::move(proxies)}});
    return cmd;
  }
  json::Array nodes() { return json::Array{socksNode("n1", node_.port), socksNode("dead", deadPort_)}; }

  ProxyServer node_;
  std::uint16_t deadPort_ = 0;
  LoopbackHttpServer http_;
  TempDir dir_;
};

TEST_F(ProbeCores, LatencyBatchGivesOneResultPerNameThenDone) {
  ProbeSession probe;
  ASSERT_TRUE(probe.started());
  std::string target = http_.url("/generate_204");
  json::Object init = withCore(command("init", "i1"), nodes());
  init.set("url", target);
  probe.send(init);
  auto ready = probe.next(10s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, json::Value(json::Object{{"kind", "ready"}, {"id", "i1"}}));

  json::Object test = command("test", "t1");
  // n1 twice, an unknown name and a dead node: each entry gets a result of its own, so 4 names
  // give 4 results and 1 done. Only the two n1 entries reach the target, hence 2 hits.
  test.set("names", names({"n1", "nope", "dead", "n1"}));
  probe.send(test);
  auto events = probe.until({"done", "error"}, 20s);
  ASSERT_EQ(events.size(), 5u);
  // A multiset, because results may come in any order and both n1 results must be counted.
  std::multiset<std::string> seen;
  for (std::size_t i = 0; i < 4; ++i) {
    const json::Value& e = events[i];
    EXPECT_EQ(text(e, "kind"), "result");
    EXPECT_EQ(text(e, "id"), "t1");
    std::string name = text(e, "name");
    seen.insert(name);
    if (name == "n1") {
      EXPECT_EQ(text(e, "connection"), "ok");
      ASSERT_NE(e.get("latency"), nullptr);
      EXPECT_TRUE(e.get("latency")->is_integer());
      EXPECT_EQ(text(e, "detail"), "统一延迟 · " + target);
    } else {
      EXPECT_EQ(text(e, "connection"), "failed") << name;
      EXPECT_EQ(e.get("latency"), nullptr);
      EXPECT_EQ(text(e, "detail"), "本次测速未取得结果，可点击重测") << name;
    }
  }
  EXPECT_EQ(seen, (std::multiset<std::string>{"n1", "n1", "nope", "dead"}));
  EXPECT_EQ(text(events[4], "kind"), "done");
  EXPECT_EQ(text(events[4], "id"), "t1");
  EXPECT_EQ(events[4].get("cancelled"), nullptr);
  EXPECT_EQ(http_.hits("/generate_204"), 2);
}

TEST_F(ProbeCores, HangingTargetTimesOutAndCancelEndsTheTestAtOnce) {
  ProbeSession probe;
  json::Object init = withCore(command("init", "i1"), nodes());
  init.set("url", http_.url("/hang"));
  probe.send(init);
  auto ready = probe.next(10s);
  ASSERT_TRUE(ready);
  ASSERT_EQ(text(*ready, "kind"), "ready");

  json::Object test = command("test", "t1");
  test.set("names", names({"n1"}));
  probe.send(test);
  // The expected detail speaks of a limit of 10 seconds, so the wait of 20 leaves room for it.
  // Running out of time is a normal end: a failed result, then a done without "cancelled".
  auto events = probe.until({"done"}, 20s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(text(events[0], "connection"), "failed");
  EXPECT_EQ(text(events[0], "detail"), "测速超时（10 秒），可点击重测");
  EXPECT_EQ(events[1].get("cancelled"), nullptr);

  test.set("id", "t2");
  test.set("names", names({"n1", "n1", "n1"}));
  probe.send(test);
  // Lets the test get under way before the cancel. Its three hanging entries would keep it busy
  // for 10 seconds or more, so a done within 1 second can only come from the cancel.
  std::this_thread::sleep_for(300ms);
  probe.send(command("cancel", "other"));  // not the running task: nothing happens
  probe.send(command("cancel", "t2"));
  auto asked = std::chrono::steady_clock::now();
  auto cancelled = probe.until({"done"}, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(text(cancelled[0], "id"), "t2");
  EXPECT_EQ(member(cancelled[0], "cancelled"), json::Value(true));

  // The end of the input cancels the running test, whose done still comes out.
  test.set("id", "t3");
  probe.send(test);
  std::this_thread::sleep_for(300ms);
  probe.closeInput();
  auto last = probe.until({"done"}, 5s);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(text(last[0], "id"), "t3");
  EXPECT_EQ(member(last[0], "cancelled"), json::Value(true));
  EXPECT_TRUE(probe.outputEnded(5s));
  EXPECT_TRUE(goProbeFolders(dir_.path()).empty());
}

TEST_F(ProbeCores, CoreFailuresAnswerWithTheirTexts) {
  ProbeSession probe;
  // The node type is unknown, so the core does not come up. The probe itself lives on and refuses
  // the test sent next because no core is ready; the folder of the failed start is gone while the
  // probe still runs.
  json::Object bad = withCore(command("init", "i1"), json::Array{json::Object{
                                                         {"name", "x"}, {"type", "foo"}, {"server", "1.2.3.4"}, {"port", 1}}});
  probe.send(bad);
  auto answer = probe.next(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(text(*answer, "detail"), "测速内核启动失败，请检查节点配置与内核文件");
  json::Object test = command("test", "t1");
  test.set("names", names({"n1"}));
  probe.send(test);
  answer = probe.next(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(text(*answer, "detail"), "测速内核尚未就绪");
  EXPECT_TRUE(goProbeFolders(dir_.path()).empty());
}

// Adds two HTTPS services that tell the caller's exit address, asked in the order of
// ip_echo_hosts. The probe learns of them through the endpoints file, which SetUp writes before a
// test starts its probe.
class ProbeExits : public ProbeCores {
 protected:
  void SetUp() override {
    // GoogleTest calls just the most derived SetUp, so the base's node and dead port must be set
    // up from here.
    ProbeCores::SetUp();
    ASSERT_TRUE(first_.ok());
    ASSERT_TRUE(second_.ok());
    // Both helpers' certificates are the roots the probe trusts.
    std::ifstream a(first_.certificate_file()), b(second_.certificate_file());
    std::string both((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
    both.append((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
    // The unnamed stream is destroyed at the end of the statement, which writes the file out
    // before a probe can read it.
    std::ofstream(dir_.path() + "/roots.pem") << both;
    endpoints_ = dir_.path() + "/endpoints.json";
    std::ofstream(endpoints_) << json::compact_json(
        json::Object{{"ip_echo_hosts", json::Array{first_.host(), second_.host()}}, {"tls_ca_file", dir_.path() + "/roots.pem"}},
        {});
  }
  std::vector<sys::EnvVar> env() { return {{"TARVEL_TEST_ENDPOINTS", endpoints_}}; }

  LoopbackHttpsEcho first_;
  LoopbackHttpsEcho second_;
  std::string endpoints_;
};

TEST_F(ProbeExits, EachNodeGetsItsExitAddressThenDone) {
  // The second service counts when the first gives no believable address; an empty `ip` means that
  // neither did. In the last case 125 spaces and a 7-character address make 132 bytes, and the cut
  // at 128 leaves "8.8", which is no address. The second body there is text around an address, not
  // an address alone, so n1 gets none.
  struct Case {
    const char* what;
    int firstStatus;
    std::string firstBody;
    std::string secondBody;
    std::string ip;  // n1's answer
  } cases[] = {
      {"first service answers", 200, "8.8.4.4\n", "9.9.9.9", "8.8.4.4"},
      {"documentation address is not believed", 200, "203.0.113.7", " 9.9.9.9 \r\n", "9.9.9.9"},
      {"private address is not believed, IPv6 in its short form", 200, "10.1.2.3", "2001:4860:4860:0:0:0:0:8888",
       "2001:4860:4860::8888"},
      {"failed status", 500, "8.8.4.4", "1.1.1.1", "1.1.1.1"},
      {"longer than 128 bytes is cut", 200, std::string(125, ' ') + "8.8.4.4", "loopback 127.0.0.1", ""},
  };
  // One probe serves all cases. Each case waits for its done before the next is sent, since a new
  // exits cancels the running one.
  ProbeSession probe(env());
  for (const Case& c : cases) {
    first_.set_answer(c.firstStatus, c.firstBody);
    second_.set_answer(200, c.secondBody);
    json::Object exits = withCore(command("exits", c.what), nodes());
    exits.set("names", names({"n1", "dead"}));
    probe.send(exits);
    auto events = probe.until({"done", "error"}, 30s);
    ASSERT_EQ(events.size(), 3u) << c.what << shown(events);
    std::map<std::string, std::string> ips;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(text(events[i], "kind"), "exit") << c.what;
      EXPECT_EQ(text(events[i], "id"), c.what);
      ips[text(events[i], "name")] = text(events[i], "ip");
    }
    EXPECT_EQ(ips, (std::map<std::string, std::string>{{"n1", c.ip}, {"dead", ""}})) << c.what;
    EXPECT_EQ(text(events[2], "kind"), "done") << c.what;
    EXPECT_EQ(events[2].get("cancelled"), nullptr);
  }
  std::string head = first_.last_request();
  EXPECT_EQ(head.rfind("GET / HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nAccept: text/plain"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: Tarvel-Network-Check/1"), std::string::npos) << head;
  EXPECT_TRUE(goProbeFolders(dir_.path()).empty());

  // No names: the canary alone must route, then done.
  json::Object none = withCore(command("exits", "none"), nodes());
  probe.send(none);
  auto events = probe.until({"done", "error"}, 10s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text(events[0], "kind"), "done");
}

TEST_F(ProbeExits, UntrustedCertificateGivesNoAddress) {
  std::ofstream f(endpoints_);
  f << json::compact_json(json::Object{{"ip_echo_hosts", json::Array{second_.host()}},
                                       {"tls_ca_file", first_.certificate_file()}},
                          {});
  // This stream has a name and lives to the end of the test, so it is closed here; otherwise the
  // new text might still sit in its buffer when the probe reads the file.
  f.close();
  ProbeSession probe(env());
  json::Object exits = withCore(command("exits", "e"), nodes());
  exits.set("names", names({"n1"}));
  probe.send(exits);
  auto events = probe.until({"done", "error"}, 30s);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(text(events[0], "name"), "n1");
  EXPECT_EQ(events[0].get("ip"), nullptr);
  // The first helper's certificate is the one trusted and the second helper is the one asked: the
  // handshake fails before a request is sent, so no hit is counted.
  EXPECT_EQ(second_.hits(), 0);
}

TEST_F(ProbeExits, NewExitsCancelsTheRunningOne) {
  first_.set_answer(200, "8.8.4.4");
  ProbeSession probe(env());
  json::Object exits = withCore(command("exits", "e1"), nodes());
  exits.set("names", names({"n1"}));
  probe.send(exits);
  exits.set("id", "e2");
  probe.send(exits);
  // Stops at the first done, which must be e1's. An exit event of e1 may or may not come before
  // it, so the number of events is left open, and the loop makes sure that nothing of e2 is mixed
  // in.
  auto events = probe.until({"done"}, 30s);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(text(events.back(), "id"), "e1") << shown(events);
  EXPECT_EQ(member(events.back(), "cancelled"), json::Value(true));
  for (const auto& e : events) EXPECT_EQ(text(e, "id"), "e1");
  auto second = probe.until({"done"}, 30s);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(text(second[0], "ip"), "8.8.4.4");
  EXPECT_EQ(text(second[1], "id"), "e2");
}

TEST_F(ProbeExits, CoreThatNeverRoutesFailsUnlessCancelled) {
  const std::string silent = std::string(TARVEL_SOURCE_DIR) + "/tests/probe/controller_only_core.py";
  ProbeSession probe(env());
  json::Object exits = withCore(command("exits", "e1"), nodes());
  // Replaces the core that withCore put in. With this one the canary does not get through, so the
  // probe gives up with an error.
  exits.set("core", silent);
  exits.set("names", names({"n1"}));
  probe.send(exits);
  auto events = probe.until({"done", "error"}, 15s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json::Value(json::Object{{"kind", "error"}, {"id", "e1"}, {"detail", "出口检测内核启动失败"}}));

  // Cancelled while the canary is still tried: done, cancelled, and no error.
  exits.set("id", "e2");
  probe.send(exits);
  // Must end while the probe is still trying: later, the error would come first, and as until also
  // stops at "error", the checks below would fail on it.
  std::this_thread::sleep_for(1500ms);
  probe.send(command("cancel", "e2"));
  events = probe.until({"done", "error"}, 5s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(text(events[0], "kind"), "done");
  EXPECT_EQ(member(events[0], "cancelled"), json::Value(true));
  EXPECT_TRUE(goProbeFolders(dir_.path()).empty());
}

TEST_F(ProbeCores, ListenerCarriesTrafficUntilTheProbeEnds) {
  std::uint16_t port = free_port();
  ProbeSession probe;
  json::Object listen = command("listen", "l1");
  listen.set("core", kCoreProgram);
  listen.set("dir", dir_.path());
  // The same port stands in the config's listener below. The probe answers ready once this port
  // opens, so the two must agree.
  listen.set("port", port);
  listen.set("config",
             json::Object{{"proxies", json::Array{socksNode("n1", node_.port)}},
                          {"listeners", json::Array{json::Object{{"name", "in"}, {"type", "mixed"}, {"listen", "127.0.0.1"},
                                                                 {"port", port}, {"proxy", "n1"}}}},
                          {"mode", "rule"},
                          {"rules", json::Array{json::Value("MATCH,n1")}}});
  probe.send(listen);
  auto ready = probe.next(15s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, json::Value(json::Object{{"kind", "ready"}, {"id", "l1"}}));
  EXPECT_EQ(goProbeFolders(dir_.path()).size(), 1u);

  RunResult curl = run_command({"curl", "-sS", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(port),
                                http_.url("/ok")});
  EXPECT_EQ(curl.exit_code, 0) << curl.output;
  EXPECT_EQ(curl.output, "ok");
  EXPECT_EQ(http_.hits("/ok"), 1);

  probe.closeInput();
  EXPECT_TRUE(probe.outputEnded(10s));
  auto code = probe.process().wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(sys::tcp_connect("127.0.0.1", port, sys::deadline_in(500ms)));
  EXPECT_TRUE(goProbeFolders(dir_.path()).empty());
}

TEST_F(ProbeCores, ListenAnswersEachConfigurationOnItsOwn) {
  struct Case {
    const char* what;
    std::string core;
    json::Object config;
    // 0 lets the probe judge by its canary; another number is a port that must open. The last case
    // asks for a port that its empty config does not open, and gets the same text as a missing
    // core program.
    std::int64_t port;
    const char* detail;
  } cases[] = {
      {"unknown node type", kCoreProgram,
       json::Object{{"proxies", json::Array{json::Object{{"name", "n"}, {"type", "foo"}, {"server", "127.0.0.1"}, {"port", 1}}}}},
       0, "节点配置校验失败，请检查协议、地址和端口。"},
      {"no core program", "/nowhere/mihomo", json::Object{}, 0, "临时测试内核未能启动，请检查内核或本机端口。"},
      {"caller's port never opens", kCoreProgram, json::Object{}, free_port(),
       "临时测试内核未能启动，请检查内核或本机端口。"},
  };
  ProbeSession probe;
  for (const Case& c : cases) {
    // `what` doubles as the id, so each error is tied to its case.
    json::Object listen = command("listen", c.what);
    listen.set("core", c.core);
    listen.set("dir", dir_.path());
    listen.set("port", c.port);
    listen.set("config", c.config);
    probe.send(listen);
    auto answer = probe.next(15s);
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(*answer, json::Value(json::Object{{"kind", "error"}, {"id", c.what}, {"detail", c.detail}})) << c.what;
  }
  // Port 0: ready once the canary routes.
  json::Object listen = command("listen", "plain");
  listen.set("core", kCoreProgram);
  listen.set("dir", dir_.path());
  listen.set("config", json::Object{});
  probe.send(listen);
  auto answer = probe.next(15s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(text(*answer, "kind"), "ready");
  // Just the folder of the core now running: the failed cases before it left none.
  EXPECT_EQ(goProbeFolders(dir_.path()).size(), 1u);

  // The caller's port held by another program still opens, so the answer is ready: owning
  // the port is the caller's own check.
  auto other = sys::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(other);
  json::Object taken = command("listen", "taken");
  taken.set("core", kCoreProgram);
  taken.set("dir", dir_.path());
  taken.set("port", other->port());
  taken.set("config", json::Object{{"listeners", json::Array{json::Object{{"name", "in"}, {"type", "mixed"},
                                                                          {"listen", "127.0.0.1"}, {"port", other->port()},
                                                                          {"proxy", "DIRECT"}}}}});
  probe.send(taken);
  answer = probe.next(15s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json::Value(json::Object{{"kind", "ready"}, {"id", "taken"}}));
}

TEST_F(ProbeCores, KilledProbeLeavesNoCoreBehind) {
  ProbeSession probe;
  probe.send(withCore(command("init", "i1"), nodes()));
  auto ready = probe.next(10s);
  ASSERT_TRUE(ready);
  ASSERT_EQ(text(*ready, "kind"), "ready");
  json::Object listen = command("listen", "l1");
  listen.set("core", kCoreProgram);
  listen.set("dir", dir_.path());
  listen.set("config", json::Object{});
  probe.send(listen);
  ready = probe.next(10s);
  ASSERT_TRUE(ready);
  ASSERT_EQ(text(*ready, "kind"), "ready");
  // Two cores side by side, one from init and one from listen. The path includes this test's own
  // folder, so cores of other tests do not count.
  ASSERT_EQ(processesMentioning(dir_.path() + "/go-probe-").size(), 2u);

  // SIGKILL leaves the probe no chance to clean up, so the cores must end without its help. Its
  // folders may remain and are not checked here.
  ASSERT_EQ(::kill(static_cast<pid_t>(probe.process().id()), SIGKILL), 0);
  auto killed = std::chrono::steady_clock::now();
  // Looks on for up to 2 seconds though 1 is the limit checked below, so that a failure tells
  // cores that end late from cores that stay.
  while (!processesMentioning(dir_.path() + "/go-probe-").empty() && std::chrono::steady_clock::now() - killed < 2s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
  EXPECT_TRUE(processesMentioning(dir_.path() + "/go-probe-").empty());
}

}  // namespace
}  // namespace tarvel::testing
