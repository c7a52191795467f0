// Traffic through the listeners to real upstream nodes: microsocks, tinyproxy with Basic
// auth, dialer-proxy chains, and the log lines of failed dials.
#include <gtest/gtest.h>

#include <regex>

#include "common/sys/socket.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/loopback_http_server.h"
#include "tests/testcore/common.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;

// Sends curl requests through the core's listeners and works out the route from the hit count of
// the target server, the connection lines of the upstream nodes and the core's own log. Upstream
// nodes are started before the core, because their ports go into its configuration. A listener
// either names its outbound or leaves the choice to the rules, which base_config reduces to
// MATCH,DIRECT. localhost_url puts a host name in the address, so that a node can show whether it
// was handed the name or an address.
std::string localhost_url(const LoopbackHttpServer& h, const std::string& path) {
  return fmt::format("http://localhost:{}{}", h.port(), path);
}

// Both client forms curl offers: an HTTP proxy (plain forwarding) and SOCKS5 with the name
// passed to the proxy, plus HTTP CONNECT.
void expect_all_client_forms_reach(std::uint16_t listener, const LoopbackHttpServer& http) {
  // Makes three requests for /ok, one per form, so a caller can expect http.hits("/ok") to grow by
  // exactly 3.
  std::string url = localhost_url(http, "/ok");
  std::string proxy = fmt::format("127.0.0.1:{}", listener);
  // For a plain http address curl would send the request itself to an HTTP proxy; -p makes it open
  // a tunnel with CONNECT instead. --socks5-hostname leaves resolving the name to the proxy.
  struct Form {
    const char* what;
    std::vector<std::string> args;
  } forms[] = {
      {"http proxy", {"-x", "http://" + proxy, url}},
      {"http CONNECT", {"-p", "-x", "http://" + proxy, url}},
      {"socks5 with host name", {"--socks5-hostname", proxy, url}},
  };
  for (const auto& f : forms) {
    auto r = curl(f.args);
    EXPECT_EQ(r.exit_code, 0) << f.what << ": " << r.output;
    EXPECT_EQ(r.output, "ok") << f.what;
  }
}

json::Object base_config() { return parse_object(R"({"mode":"rule","log-level":"info","rules":["MATCH,DIRECT"]})"); }

TEST(CoreRouting, ThroughAMicrosocksNode) {
  LoopbackHttpServer http;
  auto ms = start_microsocks();
  ASSERT_TRUE(ms) << ms.error();
  std::uint16_t l = free_port();
  json::Object cfg = base_config();
  cfg.set("proxies", json::Array{socks_node("ms", ms->port)});
  // The third argument ties the listener to the node. Without it MATCH,DIRECT would apply, and
  // curl would get the same "ok" without the node.
  cfg.set("listeners", json::Array{mixed_listener("in", l, "ms")});
  auto core = CoreProcess::start(cfg);
  ASSERT_TRUE(core) << core.error();
  expect_all_client_forms_reach(l, http);
  // The node got the name, not an address resolved by the core.
  EXPECT_TRUE(ms->saw(fmt::format("connected to localhost:{}", http.port()))) << ms->process.output();
  EXPECT_EQ(http.hits("/ok"), 3);
}

TEST(CoreRouting, ThroughATinyproxyNodeWithBasicAuth) {
  LoopbackHttpServer http;
  auto tp = start_tinyproxy("alice", "pa55");
  ASSERT_TRUE(tp) << tp.error();
  std::uint16_t good = free_port(), bad = free_port();
  json::Object cfg = base_config();
  // Both nodes point at the same tinyproxy and differ only in the password, so a failure of the
  // second is due to the credentials.
  cfg.set("proxies", json::Array{http_node("tp", tp->port, "alice", "pa55"), http_node("tp-wrong", tp->port, "alice", "nope")});
  cfg.set("listeners", json::Array{mixed_listener("good", good, "tp"), mixed_listener("bad", bad, "tp-wrong")});
  auto core = CoreProcess::start(cfg);
  ASSERT_TRUE(core) << core.error();
  expect_all_client_forms_reach(good, http);
  // The core opens a tunnel with CONNECT at an HTTP node even when the client sent a plain
  // request.
  EXPECT_TRUE(tp->saw("CONNECT localhost:" + std::to_string(http.port()))) << tp->process.output();

  auto refused = curl({"-x", fmt::format("http://127.0.0.1:{}", bad), localhost_url(http, "/ok")});
  EXPECT_NE(refused.exit_code, 0);
  // tinyproxy answers a wrong password with 401; the log names it an authentication failure.
  EXPECT_TRUE(core->wait_for_log("error: http proxy connect: 401 Unauthorized: proxy authentication failed", 3s))
      << core->log();
}

TEST(CoreRouting, ThroughDialerProxyChains) {
  LoopbackHttpServer http;
  auto first = start_microsocks();
  auto second = start_microsocks();
  auto exit = start_tinyproxy("u", "p");
  ASSERT_TRUE(first && second && exit);
  std::uint16_t two_hops = free_port(), three_hops = free_port();
  json::Object cfg = base_config();
  // two hops: core -> first -> tinyproxy; three hops: core -> second -> first -> tinyproxy.
  cfg.set("proxies", json::Array{socks_node("hop-1", first->port), socks_node("hop-0", second->port),
                                 socks_node("hop-1b", first->port, "hop-0"), http_node("exit", exit->port, "u", "p", "hop-1"),
                                 http_node("exit-deep", exit->port, "u", "p", "hop-1b")});
  // The last argument of a node names the node it is dialled through. exit-deep goes through
  // hop-1b, and that one through hop-0; hop-1 and hop-1b are the same microsocks, so only the
  // listener "three" brings traffic to second.
  cfg.set("listeners", json::Array{mixed_listener("two", two_hops, "exit"), mixed_listener("three", three_hops, "exit-deep")});
  auto core = CoreProcess::start(cfg);
  ASSERT_TRUE(core) << core.error();
  auto r = curl({"--socks5-hostname", fmt::format("127.0.0.1:{}", two_hops), localhost_url(http, "/ok")});
  EXPECT_EQ(r.output, "ok") << r.output << core->log();
  // A hop sees only the next one: first connects to the port of tinyproxy, and tinyproxy alone is
  // told the final target.
  EXPECT_TRUE(first->saw(fmt::format("connected to 127.0.0.1:{}", exit->port))) << first->process.output();
  EXPECT_TRUE(exit->saw("CONNECT localhost:" + std::to_string(http.port()))) << exit->process.output();

  auto deep = curl({"-x", fmt::format("http://127.0.0.1:{}", three_hops), localhost_url(http, "/ok")});
  EXPECT_EQ(deep.output, "ok") << deep.output << core->log();
  // This line proves the extra hop, since the curl result looks the same for both chains.
  EXPECT_TRUE(second->saw(fmt::format("connected to 127.0.0.1:{}", first->port))) << second->process.output();
  EXPECT_EQ(http.hits("/ok"), 2);
}

TEST(CoreRouting, RulesPickTheOutboundByInboundName) {
  LoopbackHttpServer http;
  auto ms = start_microsocks();
  ASSERT_TRUE(ms);
  std::uint16_t via_rule = free_port(), blocked = free_port();
  json::Object cfg = parse_object(R"({"log-level":"info","rules":["IN-NAME,tarvel-1,ms","MATCH,REJECT"]})");
  cfg.set("proxies", json::Array{socks_node("ms", ms->port)});
  // Neither listener names an outbound, so the rules decide: tarvel-1 matches IN-NAME and goes to
  // the node, other falls through to REJECT.
  cfg.set("listeners", json::Array{mixed_listener("tarvel-1", via_rule), mixed_listener("other", blocked)});
  auto core = CoreProcess::start(cfg);
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ(curl({"-x", fmt::format("http://127.0.0.1:{}", via_rule), localhost_url(http, "/ok")}).output, "ok");
  EXPECT_TRUE(ms->saw("connected to localhost"));
  EXPECT_NE(curl({"-x", fmt::format("http://127.0.0.1:{}", blocked), localhost_url(http, "/ok")}).exit_code, 0);
  // The one hit is from the first request; the rejected one never got to the target.
  EXPECT_EQ(http.hits("/ok"), 1);
}

TEST(CoreRouting, FailedDialsAreLoggedAtWarningInTheCoreShape) {
  // Nothing listens on dead, so connecting to it is refused at once. The port goes into the
  // expected log line.
  std::uint16_t l = free_port(), dead = free_port();
  json::Object cfg = parse_object(R"({"log-level":"warning","rules":["IN-NAME,in,DIRECT","MATCH,REJECT"]})");
  cfg.set("listeners", json::Array{mixed_listener("in", l, {}, "mixed")});
  auto core = CoreProcess::start(cfg);
  ASSERT_TRUE(core) << core.error();
  EXPECT_NE(curl({"-x", fmt::format("http://127.0.0.1:{}", l), fmt::format("http://127.0.0.1:{}/x", dead)}).exit_code, 0);
  // Names under .invalid are reserved and never resolve, which makes the lookup failure certain.
  EXPECT_NE(curl({"--socks5-hostname", fmt::format("127.0.0.1:{}", l), "http://nosuch.invalid/"}).exit_code, 0);
  // The second failure is logged last, so waiting for it is enough before the log is copied. The
  // checks below then all look at the same text.
  ASSERT_TRUE(core->wait_for_log("no such host", 5s)) << core->log();
  std::string log = core->log();
  // The pattern goes through fmt, so \d{{4}} becomes \d{4} and each {0} becomes the dead port. The
  // client's source port changes from run to run and is matched with \d+.
  std::regex refused(fmt::format(
      R"re(time="\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+[+-]\d\d:\d\d" level=warning msg="\[TCP\] dial DIRECT \(match InName/in\) 127\.0\.0\.1:\d+ --> 127\.0\.0\.1:{0} error: dial tcp 127\.0\.0\.1:{0}: connect: connection refused")re",
      dead));
  EXPECT_TRUE(std::regex_search(log, refused)) << log;
  // This pattern is not passed through fmt. Port 80 is the default of an http address, and no IP
  // address appears after "dial tcp" because the lookup failed first.
  std::regex no_host(
      R"re(level=warning msg="\[TCP\] dial DIRECT \(match InName/in\) 127\.0\.0\.1:\d+ --> nosuch\.invalid:80 error: dial tcp: lookup nosuch\.invalid: no such host")re");
  EXPECT_TRUE(std::regex_search(log, no_host)) << log;
  // Info lines are filtered out at this level.
  EXPECT_EQ(log.find("level=info"), std::string::npos) << log;
}

TEST(CoreRouting, SilentLogsNothingAndErrorLevelDropsWarnings) {
  for (const char* level : {"silent", "error"}) {
    std::uint16_t l = free_port(), dead = free_port();
    json::Object cfg = parse_object(R"({"rules":["MATCH,DIRECT"]})");
    cfg.set("log-level", level);
    cfg.set("listeners", json::Array{mixed_listener("in", l)});
    auto core = CoreProcess::start(cfg);
    ASSERT_TRUE(core) << core.error();
    // The failed dial would give a warning line, as the test above shows for level warning; both
    // levels used here have to suppress it.
    EXPECT_NE(curl({"-x", fmt::format("http://127.0.0.1:{}", l), fmt::format("http://127.0.0.1:{}/", dead)}).exit_code, 0);
    // No log line marks the end of the wait, so a fixed pause gives a late one time to appear.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(core->log(), "") << level;
  }
}

TEST(CoreRouting, BusyPortIsLoggedAndTheCoreKeepsRunning) {
  LoopbackHttpServer http;
  // Has to stay in scope until the core has tried the port, since the port is released with it.
  auto taken = sys::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  std::uint16_t free_one = free_port();
  json::Object cfg = base_config();
  cfg.set("listeners", json::Array{mixed_listener("busy", taken->port(), "DIRECT"), mixed_listener("fine", free_one, "DIRECT")});
  auto core = CoreProcess::start(cfg, "s3cret-token", false);
  ASSERT_TRUE(core) << core.error();
  // A busy listener port is only logged and the other listener still opens, whereas a busy
  // controller port ends the process.
  EXPECT_TRUE(core->wait_for_log("level=error msg=\"Start busy server error: listen tcp 127.0.0.1:" +
                                     std::to_string(taken->port()) + ": address already in use\"",
                                 3s))
      << core->log();
  EXPECT_EQ(curl({"-x", fmt::format("http://127.0.0.1:{}", free_one), http.url("/ok")}).output, "ok");
  EXPECT_EQ(core->request("GET", "/version")->status, 200);
}

TEST(CoreRouting, HostsAndInterfaceNameApplyToTheFirstHop) {
  LoopbackHttpServer http;
  auto ms = start_microsocks();
  ASSERT_TRUE(ms);
  std::uint16_t pinned = free_port(), bound = free_port(), wrong_if = free_port();
  json::Object cfg = base_config();
  cfg.set("hosts", json::Object{{"upstream.test", "127.0.0.1"}});
  // The hosts entry is needed for the address of the node itself, which the core has to resolve
  // before it can dial. All three nodes lead to the same microsocks.
  json::Object by_name{{"name", "by-name"}, {"type", "socks5"}, {"server", "upstream.test"}, {"port", ms->port}};
  json::Object on_lo{{"name", "on-lo"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", ms->port}, {"interface-name", "lo"}};
  // The name has 12 characters, within the 15 that Linux allows for an interface, so the failure
  // comes from the missing interface and not from the length of its name.
  json::Object on_none{{"name", "on-none"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", ms->port},
                       {"interface-name", "tarvel-none0"}};
  cfg.set("proxies", json::Array{by_name, on_lo, on_none});
  cfg.set("listeners", json::Array{mixed_listener("a", pinned, "by-name"), mixed_listener("b", bound, "on-lo"),
                                   mixed_listener("c", wrong_if, "on-none")});
  auto core = CoreProcess::start(cfg);
  ASSERT_TRUE(core) << core.error();
  EXPECT_EQ(curl({"-x", fmt::format("http://127.0.0.1:{}", pinned), http.url("/ok")}).output, "ok");
  EXPECT_EQ(curl({"-x", fmt::format("http://127.0.0.1:{}", bound), http.url("/ok")}).output, "ok");
  // The unknown interface does not stop the core from starting; it shows only when the node is
  // dialled.
  EXPECT_NE(curl({"-x", fmt::format("http://127.0.0.1:{}", wrong_if), http.url("/ok")}).exit_code, 0);
  EXPECT_TRUE(core->wait_for_log("bind to interface tarvel-none0", 3s)) << core->log();
}

TEST(CoreRouting, NodeTypesWithoutADialerFailAtDialTime) {
  LoopbackHttpServer http;
  std::uint16_t l = free_port();
  json::Object cfg = base_config();
  cfg.set("proxies", json::Array{parse_object(R"({"name":"vm","type":"vmess","server":"127.0.0.1","port":1,"uuid":"x"})")});
  cfg.set("listeners", json::Array{mixed_listener("in", l, "vm")});
  auto core = CoreProcess::start(cfg);
  // The vmess node passes validation, so the start succeeds and the error appears with the first
  // connection.
  ASSERT_TRUE(core) << core.error();
  EXPECT_NE(curl({"-x", fmt::format("http://127.0.0.1:{}", l), http.url("/ok")}).exit_code, 0);
  EXPECT_TRUE(core->wait_for_log("proxy type vmess is not supported", 3s)) << core->log();
  // Zero hits show that the core does not fall back to DIRECT when the chosen node cannot be
  // dialled.
  EXPECT_EQ(http.hits("/ok"), 0);
}

}  // namespace
}  // namespace tarvel::testing

namespace tarvel::testing {
namespace {

TEST(CoreRouting, Socks5NodeWithUserAndPassword) {
  LoopbackHttpServer http;
  auto ms = start_microsocks("bob", "s3cr3t");
  ASSERT_TRUE(ms) << ms.error();
  std::uint16_t good = free_port(), bad = free_port(), none = free_port();
  json::Object right{{"name", "right"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", ms->port},
                     {"username", "bob"}, {"password", "s3cr3t"}};
  // A copy, so that only the name and the password differ from the working node.
  json::Object wrong = right;
  wrong.set("name", "wrong");
  wrong.set("password", "guess");
  json::Object cfg = base_config();
  // The third node has no credentials at all, which the log tells apart from wrong ones:
  // "authentication required" against "authentication failed".
  cfg.set("proxies", json::Array{right, wrong, socks_node("anonymous", ms->port)});
  cfg.set("listeners", json::Array{mixed_listener("good", good, "right"), mixed_listener("bad", bad, "wrong"),
                                   mixed_listener("none", none, "anonymous")});
  auto core = CoreProcess::start(cfg);
  ASSERT_TRUE(core) << core.error();
  expect_all_client_forms_reach(good, http);
  EXPECT_NE(curl({"-x", fmt::format("http://127.0.0.1:{}", bad), localhost_url(http, "/ok")}).exit_code, 0);
  EXPECT_NE(curl({"-x", fmt::format("http://127.0.0.1:{}", none), localhost_url(http, "/ok")}).exit_code, 0);
  EXPECT_TRUE(core->wait_for_log("error: socks5 authentication failed", 3s)) << core->log();
  EXPECT_TRUE(core->wait_for_log("error: socks5 authentication required", 3s)) << core->log();
  // All three hits come from the good listener; the two refused nodes add none.
  EXPECT_EQ(http.hits("/ok"), 3);
}

TEST(CoreRouting, ListenerTypesServeTheirProtocolsOnly) {
  LoopbackHttpServer http;
  std::uint16_t socks_only = free_port(), http_only = free_port();
  json::Object cfg = base_config();
  // The fourth argument sets the listener type, which narrows the port to a single protocol.
  cfg.set("listeners", json::Array{mixed_listener("s", socks_only, "DIRECT", "socks"),
                                   mixed_listener("h", http_only, "DIRECT", "http")});
  auto core = CoreProcess::start(cfg);
  ASSERT_TRUE(core) << core.error();
  // works states whether the protocol curl speaks fits the listener. Each type is also tried with
  // the other one's protocol, which has to make curl fail.
  struct Case {
    std::vector<std::string> args;
    bool works;
  } cases[] = {
      {{"--socks5-hostname", fmt::format("127.0.0.1:{}", socks_only), http.url("/ok")}, true},
      {{"-x", fmt::format("http://127.0.0.1:{}", socks_only), http.url("/ok")}, false},
      {{"-x", fmt::format("http://127.0.0.1:{}", http_only), http.url("/ok")}, true},
      {{"-p", "-x", fmt::format("http://127.0.0.1:{}", http_only), http.url("/ok")}, true},
      {{"--socks5", fmt::format("127.0.0.1:{}", http_only), http.url("/ok")}, false},
  };
  for (const auto& c : cases) {
    auto r = curl(c.args);
    EXPECT_EQ(r.exit_code == 0, c.works) << c.args[0] << " " << c.args[1] << ": " << r.output;
    if (c.works) {
      EXPECT_EQ(r.output, "ok");
    }
  }
  // After being spoken to in the wrong protocol, the core still has to answer.
  EXPECT_EQ(core->request("GET", "/version")->status, 200);
}

TEST(CoreRouting, CanaryTunnelReachesTheControllerThroughDirect) {
  // How a caller proves the core routes: CONNECT to the controller through a DIRECT listener,
  // then any complete HTTP answer through the tunnel.
  std::uint16_t canary = free_port();
  json::Object cfg = parse_object(R"({"log-level":"silent","rules":["MATCH,REJECT"]})");
  // The listener is tied to DIRECT and so passes by MATCH,REJECT, the only rule. The tunnel works
  // even where the rules would block it.
  cfg.set("listeners", json::Array{mixed_listener("tarvel-probe-canary", canary, "DIRECT")});
  auto core = CoreProcess::start(cfg);
  ASSERT_TRUE(core) << core.error();
  auto s = sys::tcp_connect("127.0.0.1", canary, sys::deadline_in(1s));
  ASSERT_TRUE(s);
  std::string controller = fmt::format("127.0.0.1:{}", core->controller_port());
  // {0} fills both the request line and the Host header with the controller's address.
  ASSERT_TRUE(s->write_all(fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", controller), sys::deadline_in(2s)));
  std::string got;
  char buf[4096];
  // TCP may deliver the head in pieces, so reading goes on until the blank line that ends it. A
  // read of 0 bytes means the connection was closed and has to fail the test, or the loop would
  // not end.
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = s->read_some(buf, sizeof buf, sys::deadline_in(2s));
    ASSERT_TRUE(n && *n > 0);
    got.append(buf, *n);
  }
  // rfind with position 0 tests only the start of the text, so this checks the prefix.
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  // "Connection: close" makes the controller end the connection after its answer, and the loop
  // below depends on that end to stop.
  ASSERT_TRUE(s->write_all(fmt::format("GET /version HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", controller),
                           sys::deadline_in(2s)));
  // Drops the CONNECT answer, so that the prefix check at the end looks at the controller's answer
  // alone.
  got.clear();
  while (true) {
    auto n = s->read_some(buf, sizeof buf, sys::deadline_in(2s));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  // The request carries no secret, so 401 is the expected answer. It is proof enough, for it can
  // only have come through the tunnel from the controller.
  EXPECT_EQ(got.rfind("HTTP/1.1 401", 0), 0u) << got;
}

}  // namespace
}  // namespace tarvel::testing
