// Rules in a running core: the kinds pick real upstream nodes, PASS lets matching go on,
// connection records name the rule that decided, and rule sets are checked at validation.
#include <gtest/gtest.h>

#include <thread>

#include "common/json/compact.h"
#include "common/sys/socket.h"
#include "tests/helpers/core_process.h"
#include "tests/helpers/loopback_http_server.h"
#include "tests/testcore/common.h"

namespace tarvel::testing {
namespace {

using namespace std::chrono_literals;

// Each test writes a core configuration as JSON, with free loopback ports filled in, and hands it
// to the real core program. The two routing tests start the HTTP server and any nodes first,
// because their ports go into the configuration or the requests. They then judge the core by what
// curl receives, by the nodes' logs or by the core's own connection records. The validation test
// opens no listener: it pipes each configuration to the program and checks the exit code and the
// message.
std::string via(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

TEST(CoreRules, PassGroupLetsMatchingGoOnUntilItRejects) {
  LoopbackHttpServer http;
  std::uint16_t l1 = free_port();
  // The group starts on its first member, PASS, so a request on l1 matches the first rule, falls
  // through it and reaches MATCH,DIRECT. With REJECT selected the same first rule ends the
  // matching.
  json::Object cfg = parse_object(R"({"log-level":"info","rules":["IN-NAME,l1,g","MATCH,DIRECT"],
    "proxy-groups":[{"name":"g","type":"select","proxies":["PASS","REJECT"]}]})");
  cfg.set("listeners", json::Array{mixed_listener("l1", l1)});
  auto core = CoreProcess::start(cfg);
  ASSERT_TRUE(core) << core.error();
  auto ok = curl({"-x", via(l1), http.url("/ok")});
  EXPECT_EQ(ok.output, "ok") << core->log();
  ASSERT_EQ(core->request("PUT", "/proxies/g", R"({"name":"REJECT"})")->status, 204);
  EXPECT_NE(curl({"-x", via(l1), http.url("/ok")}).exit_code, 0);
  // Still 1 from the first request: the rejected one must not reach the server at all.
  EXPECT_EQ(http.hits("/ok"), 1);
  ASSERT_EQ(core->request("PUT", "/proxies/g", R"({"name":"PASS"})")->status, 204);
  EXPECT_EQ(curl({"-x", via(l1), http.url("/ok")}).output, "ok");
}

// Opens a streaming request through the listener and returns the core's record of it.
json::Value record_of(CoreProcess& core, std::uint16_t listener, const std::string& url, sys::Socket& keep) {
  // Each failure in this function returns an empty value, which the caller catches by asserting
  // that the record is an object.
  auto s = sys::tcp_connect("127.0.0.1", listener, sys::deadline_in(2s));
  if (!s) return {};
  std::string host = url.substr(7, url.find('/', 7) - 7);
  (void)s->write_all(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", url, host), sys::deadline_in(2s));
  char buf[256];
  // Waiting for the first bytes of the reply means the connection has been routed before its
  // record is asked for.
  if (!s->read_some(buf, sizeof buf, sys::deadline_in(5s))) return {};
  // The caller owns the socket from here, so the stream stays open after this function returns.
  keep = std::move(*s);
  auto reply = core.request("GET", "/connections");
  if (!reply) return {};
  auto v = json::parse_json_text(reply->body);
  if (!v || !v->get("connections") || v->get("connections")->as_array().empty()) return {};
  // Taking the last record is right only while no other connection is listed, which is why the
  // caller clears the list after each case.
  return v->get("connections")->as_array().back();
}

TEST(CoreRules, KindsPickTheirNodesAndRecordsNameTheRule) {
  LoopbackHttpServer http;
  auto a = start_microsocks();
  auto b = start_microsocks();
  ASSERT_TRUE(a && b);
  TempDir verdicts;
  // The list holds only verdict.test, yet a case below asks for api.verdict.test, so an entry has
  // to cover its subdomains too.
  write_text(verdicts.path() + "/claude.txt", "# the test verdict\nverdict.test\n");
  // Must be set before the core starts, since a process gets its environment at launch.
  ScopedEnv cache("TARVEL_RULE_CACHE", verdicts.path());
  std::uint16_t l1 = free_port(), l2 = free_port();
  json::Object cfg = parse_object(R"({"log-level":"info",
    "rule-providers":{"listed":{"type":"file","behavior":"domain","format":"text","path":"./listed.txt"},
                      "geosite-cn":{"type":"file","behavior":"domain","format":"mrs","path":"./geosite-cn.mrs"}}})");
  // Names the nodes could not look up go DIRECT, through the core's own hosts.
  cfg.set("hosts", json::Object{{"api.verdict.test", "127.0.0.1"}, {"x.listed.test", "127.0.0.1"},
                                {"resolved.test", "127.0.0.1"}});
  cfg.set("proxies", json::Array{socks_node("a", a->port), socks_node("b", b->port)});
  cfg.set("proxy-groups", json::Array{parse_object(R"({"name":"pick","type":"select","proxies":["b","a"]})")});
  // The first match wins, so order matters. On l1 localhost fails the IN-NAME half of the first
  // AND and goes to a; on l2 it goes to b. The name resolved.test passes the no-resolve IP-CIDR
  // without a lookup, and the later AND, which lacks no-resolve, looks it up and finds 127.0.0.1.
  cfg.set("rules", json::Array{
                       "RULE-SET,geosite-cn,REJECT",
                       "TARVEL-VERDICT,claude,DIRECT",
                       "AND,((IN-NAME,l2),(DOMAIN-REGEX,^loc\\w+$)),b",
                       "DOMAIN,localhost,a",
                       "IP-CIDR,127.0.0.0/8,pick,no-resolve",
                       "RULE-SET,listed,DIRECT",
                       "AND,((IP-CIDR,127.0.0.0/8),(DOMAIN-KEYWORD,resolved)),DIRECT",
                       "MATCH,REJECT",
                   });
  cfg.set("listeners", json::Array{mixed_listener("l1", l1), mixed_listener("l2", l2)});
  // The empty geosite-cn set matches nothing, so its REJECT at the top lets every case through.
  auto core = CoreProcess::start(cfg, "s3cret-token", true, {{"listed.txt", "+.listed.test\n"}, {"geosite-cn.mrs", ""}});
  ASSERT_TRUE(core) << core.error();

  std::string port = std::to_string(http.port());
  struct Case {
    std::uint16_t listener;
    std::string host;
    // Null when the rule sends the traffic DIRECT, where no node has a log line to check.
    ProxyServer* node;
    const char* rule;
    std::string payload;
    // The node that carried the traffic comes first and the group that chose it after: {"b",
    // "pick"}.
    json::Array chains;
    // Empty when the record holds no address, as for names that matched before any rule needed a
    // lookup.
    const char* destination_ip;
  } cases[] = {
      {l1, "localhost", &*a, "Domain", "localhost", {"a"}, ""},
      {l2, "localhost", &*b, "AND", "((InName,l2) && (DomainRegex,^loc\\w+$))", {"b"}, ""},
      {l1, "127.0.0.1", &*b, "IPCIDR", "127.0.0.0/8", {"b", "pick"}, "127.0.0.1"},
      {l1, "api.verdict.test", nullptr, "TarvelVerdict", "claude", {"DIRECT"}, ""},
      {l1, "x.listed.test", nullptr, "RuleSet", "listed", {"DIRECT"}, ""},
      {l1, "resolved.test", nullptr, "AND", "((IPCIDR,127.0.0.0/8) && (DomainKeyword,resolved))", {"DIRECT"}, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    std::string url = fmt::format("http://{}:{}/stream", c.host, port);
    sys::Socket keep;
    json::Value rec = record_of(*core, c.listener, url, keep);
    // Has to stop the test here, because the lines below dereference members of the record.
    ASSERT_TRUE(rec.is_object()) << c.host << core->log();
    EXPECT_EQ(*rec.get("rule"), json::Value(c.rule)) << c.host;
    EXPECT_EQ(*rec.get("rulePayload"), json::Value(c.payload)) << c.host;
    EXPECT_EQ(*rec.get("chains"), json::Value(c.chains)) << c.host;
    EXPECT_EQ(*rec.get("metadata")->get("destinationIP"), json::Value(c.destination_ip)) << c.host;
    if (c.node != nullptr) {
      EXPECT_TRUE(c.node->saw("connected to " + c.host + ":" + port)) << c.host;
    }
    keep.close();
    // Drops the remaining connections so that the next case finds its own record last.
    ASSERT_EQ(core->request("DELETE", "/connections")->status, 204);
  }
  // Nothing matches a name no rule knows, so the last rule rejects it.
  EXPECT_NE(curl({"-x", via(l1), "http://nowhere.test:" + port + "/ok"}).exit_code, 0);
}

TEST(CoreRules, RuleSetFilesAndTargetsAreCheckedAtValidation) {
  std::string rules = R"("rule-providers":{"geosite-cn":{"type":"file","behavior":"domain","format":"mrs","path":"./geosite-cn.mrs"}},
    "rules":["RULE-SET,geosite-cn,DIRECT","MATCH,REJECT"])";
  struct Case {
    const char* what;
    std::string config;
    // False only where the missing file is the point of the case.
    bool write_set;
    const char* message;  // empty when accepted
  } cases[] = {
      {"set present", "{" + rules + "}", true, ""},
      {"set missing", "{" + rules + "}", false,
       "msg=\"rule provider geosite-cn: open ./geosite-cn.mrs: no such file or directory\""},
      {"set outside the home folder",
       R"({"rule-providers":{"s":{"type":"file","behavior":"domain","format":"text","path":"../../etc/hostname"}}})", true,
       "msg=\"rule provider s: path \\\"../../etc/hostname\\\" is outside the home folder\""},
      {"unknown set", R"({"rules":["RULE-SET,nothing,DIRECT"]})", true, "msg=\"rule 0: rule set \\\"nothing\\\" not found\""},
      {"unknown target", R"({"rules":["DOMAIN-SUFFIX,example.com,nowhere"]})", true,
       "msg=\"rule 0: target \\\"nowhere\\\" not found\""},
      {"bad condition inside logic", R"({"rules":["AND,((IN-NAME,a),(DST-PORT,x)),DIRECT"]})", true,
       "msg=\"rule 0: DST-PORT: invalid port \\\"x\\\"\""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // An empty file is enough for the set to be accepted; the relative path in the configuration
    // is looked up in the folder given with -d.
    if (c.write_set) write_text(dir.path() + "/geosite-cn.mrs", "");
    auto r = run_command({core_program(), "-d", dir.path(), "-f", "-", "-t"}, c.config, 10s);
    if (std::string(c.message).empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.output;
    } else {
      EXPECT_NE(r.exit_code, 0) << c.what;
      // Rules are counted from 0 in these messages, so the only rule of a configuration is "rule
      // 0".
      EXPECT_NE(r.output.find(c.message), std::string::npos) << c.what << ": " << r.output;
    }
  }
}

}  // namespace
}  // namespace tarvel::testing
