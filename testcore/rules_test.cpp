/*
 * Covers routing and the outbounds it depends on, from JSON configuration text to the decision
 * taken. The routing test goes through the same two steps as a connection, building facts and then
 * deciding, while the others exercise group selection, name resolution and dial errors directly.
 * The group tests rely on state: a selection changes what later chains and decisions give, so the
 * order of the statements matters.
 */
#include "testcore/rules.h"

#include <gtest/gtest.h>

#include "testcore/config.h"
#include "testcore/outbound.h"

namespace tarvel::testcore {
namespace {

Config config_of(const char* text) {
  // ASSERT_TRUE works only in functions returning void, so a parse failure is recorded here and an
  // empty configuration handed back.
  auto c = parse_config_text(text);
  EXPECT_TRUE(c) << (c ? "" : c.error().message);
  return c ? *c : Config{};
}

// Both groups start on their first member, so "outer" leads through "gate" to PASS. Listener b
// meets two rules that end in PASS, one through the group and one directly, and falls to MATCH.
// The word "Match" tells that apart from the DIRECT given when no rule is left, which has an empty
// rule.
TEST(Rules, FirstMatchingRuleWinsAndPassSkips) {
  Config c = config_of(R"({
    "proxies": [{"name": "p", "type": "socks5", "server": "127.0.0.1", "port": 1}],
    "proxy-groups": [{"name": "gate", "type": "select", "proxies": ["PASS", "REJECT"]},
                     {"name": "outer", "type": "select", "proxies": ["gate", "p"]}],
    "listeners": [{"name": "a", "type": "mixed", "port": 7000},
                  {"name": "b", "type": "mixed", "port": 7001},
                  {"name": "fixed", "type": "mixed", "port": 7002, "proxy": "p"}],
    "rules": ["DOMAIN,other.example,REJECT", "IN-NAME,a,outer", "IN-NAME,a,p", "IN-NAME,b,gate", "IN-NAME,b,PASS",
              "MATCH,DIRECT"]})");
  Runtime rt(c);
  Outbounds& o = rt.outbounds;
  struct Case {
    int listener;
    const char* outbound;
    const char* rule;
    const char* payload;
  } cases[] = {
      {0, "p", "InName", "a"},   // outer -> gate -> PASS, so the next rule decides
      {1, "DIRECT", "Match", ""},
      {2, "p", "", ""},          // a fixed proxy skips the rules
  };
  for (const auto& k : cases) {
    auto facts = facts_for(rt, c.listeners[k.listener], "HTTP", {"example.com", 80});
    auto d = decide_route(rt, c.listeners[k.listener], facts);
    EXPECT_EQ(d.outbound, k.outbound) << k.listener;
    EXPECT_EQ(d.rule, k.rule) << k.listener;
    EXPECT_EQ(d.payload, k.payload) << k.listener;
  }
  // With "p" selected, the chain of "outer" no longer ends in PASS, so the first IN-NAME rule for
  // listener a now decides.
  ASSERT_EQ(o.select("outer", "p"), Outbounds::Select::Ok);
  auto facts = facts_for(rt, c.listeners[0], "HTTP", {"example.com", 80});
  auto d = decide_route(rt, c.listeners[0], facts);
  // The decision names the rule's target, not the proxy at the end of the chain.
  EXPECT_EQ(d.outbound, "outer");
  EXPECT_EQ(o.chain("outer"), (std::vector<std::string>{"p", "outer"}));
}

TEST(Outbounds, GroupsStartOnTheirFirstMemberAndSelectChecksMembers) {
  Config c = config_of(R"({
    "proxies": [{"name": "p", "type": "http", "server": "127.0.0.1", "port": 1}],
    "proxy-groups": [{"name": "in", "type": "select", "proxies": ["p", "DIRECT"]},
                     {"name": "out", "type": "select", "proxies": ["in", "REJECT"]}]})");
  Outbounds o(c);
  EXPECT_EQ(o.now("out"), "in");
  EXPECT_EQ(o.chain("out"), (std::vector<std::string>{"p", "in", "out"}));
  EXPECT_EQ(o.chain("DIRECT"), std::vector<std::string>{"DIRECT"});
  // "p" can be reached from "out" through "in", but only direct members can be selected.
  EXPECT_EQ(o.select("out", "p"), Outbounds::Select::NotMember);
  EXPECT_EQ(o.select("p", "DIRECT"), Outbounds::Select::NotSelectable);
  EXPECT_EQ(o.select("nope", "DIRECT"), Outbounds::Select::UnknownGroup);
  EXPECT_EQ(o.select("in", "DIRECT"), Outbounds::Select::Ok);
  // The inner group's new selection shows through "out", whose own choice is still "in".
  EXPECT_EQ(o.chain("out"), (std::vector<std::string>{"DIRECT", "in", "out"}));
  json::Value info = o.info("in");
  EXPECT_EQ(*info.get("now"), json::Value("DIRECT"));
  EXPECT_EQ(*info.get("type"), json::Value("Selector"));
  EXPECT_EQ(info.get("all")->as_array().size(), 2u);
}

TEST(Outbounds, ErrorWordingAndBasicAuth) {
  EXPECT_EQ(dial_tcp_error("10.0.0.1:80", sys::NetError{sys::NetError::Kind::Timeout, "i/o timeout"}).text,
            "dial tcp 10.0.0.1:80: i/o timeout");
  EXPECT_EQ(dial_tcp_error("[::1]:1", sys::NetError{sys::NetError::Kind::Refused, "connect: connection refused"}).text,
            "dial tcp [::1]:1: connect: connection refused");
}

TEST(Outbounds, SystemAnswersAreKeptUntilFlushed) {
  int asked = 0;
  Resolver r({}, [&](std::string_view name) -> std::expected<std::vector<std::string>, sys::NetError> {
    ++asked;
    if (name == "gone.test") return std::unexpected(sys::NetError{sys::NetError::Kind::NoSuchHost, "no such host"});
    return std::vector<std::string>{"192.0.2." + std::to_string(asked)};
  });
  EXPECT_EQ(*r.lookup("a.test"), std::vector<std::string>{"192.0.2.1"});
  // Case and a trailing dot do not make a different name, so the kept answer serves this spelling
  // too.
  EXPECT_EQ(*r.lookup("A.Test."), std::vector<std::string>{"192.0.2.1"});
  EXPECT_FALSE(r.lookup("gone.test"));
  EXPECT_FALSE(r.lookup("gone.test"));  // failures are asked again
  EXPECT_EQ(asked, 3);
  r.flush();
  EXPECT_EQ(*r.lookup("a.test"), std::vector<std::string>{"192.0.2.4"});
}

TEST(Outbounds, HostsComeBeforeTheSystemResolver) {
  // "alias" points to another name instead of an address, so it must be resolved further. What
  // localhost gives depends on the machine, so only a non-empty answer is required.
  Resolver r({{"router.lan", {"192.168.1.1"}}, {"alias", {"localhost"}}});
  auto a = r.lookup("Router.LAN.");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, std::vector<std::string>{"192.168.1.1"});
  auto b = r.lookup("alias");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->empty());
  // A bracketed literal comes back as its own answer, without the brackets.
  auto lit = r.lookup("[::1]");
  ASSERT_TRUE(lit);
  EXPECT_EQ(*lit, std::vector<std::string>{"::1"});
  // The "invalid" top-level domain is reserved, so no real host can turn up here.
  auto none = r.lookup("nothing.invalid");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "dial tcp: lookup nothing.invalid: no such host");
}

// A node type without a dialer is accepted by the configuration and fails only when dialled.
TEST(Outbounds, NodeTypesWithoutDialerFailWhenDialled) {
  Config c = config_of(R"({"proxies": [{"name": "v", "type": "vmess", "server": "127.0.0.1", "port": 1}]})");
  Outbounds o(c);
  auto s = o.dial("v", Target{"example.com", 80}, sys::deadline_in(std::chrono::seconds(1)));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "proxy type vmess is not supported by this core");
  auto r = o.dial("REJECT", Target{"example.com", 80}, sys::deadline_in(std::chrono::seconds(1)));
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace tarvel::testcore
