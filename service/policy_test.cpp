/*
 * Pins how a policy document is decoded, validated and turned into a guard configuration. Literal
 * JSON goes through decodePolicyText; the result is then written back with policyJSON, judged by
 * validate, or handed to guardConfig with a set of live routes and the catalog. Many checks
 * compare exact error texts, rule strings and proxy names, so a change of wording or rule order
 * shows up here. Two helpers flatten a built configuration into string lists for those
 * comparisons.
 */
#include "service/policy.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace service {
namespace {

// Kept compact and in the writer's own member order, because the round trip below compares the
// encoded text with it byte for byte.
constexpr const char* kP = R"({"account":"","bindings":[],"rules":[{"kind":"DOMAIN","value":"service.test","target":"R1"}]})";

// Keeps the order of the rules, since the tests look at the first, the last and the next-to-last
// one. The configuration must have a rules array of strings.
std::vector<std::string> rulesOf(const guardConfiguration& g) {
  std::vector<std::string> out;
  for (const Value& r : g.config.find("rules")->as_array()) out.push_back(r.as_string());
  return out;
}

// The proxies member has to be present even when no route is live; an empty array then gives an
// empty list.
std::vector<std::string> proxyNames(const guardConfiguration& g) {
  std::vector<std::string> out;
  for (const Value& p : g.config.find("proxies")->as_array()) out.push_back(p.as_object().find("name")->as_string());
  return out;
}

TEST(Policy, DecodesStrictlyAndWritesInFieldOrder) {
  auto p = decodePolicyText(kP);
  // Two layers are tested: the outer result fails on a decoding error, the inner optional is empty
  // for a JSON null. Both must hold before **p may be used.
  ASSERT_TRUE(p && *p) << (p ? "" : p.error().message);
  EXPECT_EQ(Encode(policyJSON(**p)), kP);
  // Member names match in any case; equality with the first policy shows that nothing else about
  // the result changes.
  auto upper = decodePolicyText(R"({"ACCOUNT":"","Bindings":[],"RULES":[{"KIND":"DOMAIN","Value":"service.test","TARGET":"R1"}]})");
  ASSERT_TRUE(upper && *upper);
  EXPECT_EQ(**upper, **p);
  EXPECT_EQ(decodePolicyText("null").value(), std::nullopt);
  // Only the first value counts: stray bytes after it, even ones no JSON reader takes, are not read.
  auto trailed = decodePolicyText(std::string(kP) + "\n\x01garbage\xFF{");
  ASSERT_TRUE(trailed && *trailed) << (trailed ? "" : trailed.error().message);
  EXPECT_EQ(**trailed, **p);
  EXPECT_EQ(decodePolicyText("null [1]").value(), std::nullopt);

  // Unknown members are refused at three levels: the policy, a binding and a rule. The message
  // names the member but not the level.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"account":"","bindings":[],"rules":[],"extra":1})", "json: unknown field \"extra\""},
      {R"({"account":"","bindings":[{"kind":"name","process":"a.exe","route":"R","x":1}],"rules":[]})",
       "json: unknown field \"x\""},
      {R"({"account":"","bindings":[],"rules":[{"kind":"DOMAIN","value":"a","target":"R","why":1}]})",
       "json: unknown field \"why\""},
  };
  for (const Bad& b : bad) {
    auto r = decodePolicyText(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message, b.error);
  }
  EXPECT_FALSE(decodePolicyText(R"({"rules":5})"));
  EXPECT_FALSE(decodePolicyText(R"([1])"));

  // Both category members are optional: the first policy is written without them, this one with
  // both, and disabled_categories comes after rules.
  auto withCategories = decodePolicyText(R"({"account":"A","bindings":[],"rules":[{"kind":"DOMAIN","value":"a","target":"R","category":"gpt"}],"disabled_categories":["mail"]})");
  EXPECT_EQ(Encode(policyJSON(**withCategories)),
            R"({"account":"A","bindings":[],"rules":[{"kind":"DOMAIN","value":"a","target":"R","category":"gpt"}],"disabled_categories":["mail"]})");
}

TEST(Policy, Validation) {
  struct Case {
    std::string text;
    const char* error;  // empty: valid
  } cases[] = {
      {kP, ""},
      {R"({"account":"","bindings":[],"rules":[]})", ""},
      {R"({"account":"","bindings":[],"rules":null})", "系统熔断规则无效"},
      {R"({"account":"","bindings":[]})", "系统熔断规则无效"},
      {R"({"account":")" + std::string(1024, 'a') + R"(","bindings":[],"rules":[]})", ""},
      {R"({"account":")" + std::string(1025, 'a') + R"(","bindings":[],"rules":[]})", "系统熔断规则无效"},
      {R"({"account":"a\tb","bindings":[],"rules":[]})", "系统熔断规则无效"},
      {R"({"account":"","bindings":[],"rules":[],"disabled_categories":["Mail"]})", "未知规则分类"},
      {R"({"account":"","bindings":[],"rules":[{"kind":"DOMAIN","value":"a","target":""}]})", "分流目标无效"},
      {R"({"account":"","bindings":[{"kind":"name","process":"a.exe","route":"DIRECT"}],"rules":[]})", "应用绑定需要代理链路"},
  };
  // Each text must decode, the invalid ones too, so that a refusal is known to come from validate.
  // The table fixes some edges: an empty rules array passes but a null or missing one does not,
  // and an account of 1024 letters passes where 1025 fails.
  for (const Case& c : cases) {
    auto p = decodePolicyText(c.text);
    ASSERT_TRUE(p && *p) << c.text;
    auto v = validate(**p);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(v) << c.text << " " << v.error().message;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message, c.error);
    }
  }
}

class GuardConfig : public ::testing::Test {
 protected:
  void SetUp() override { catalog = coreconfig::LoadCatalog().value(); }
  coreconfig::Catalog catalog;
};

// R1 has no upstream in an empty liveRoutes, so its rule turns into REJECT instead of going out
// directly. Traffic that matches no rule still ends at DIRECT.
TEST_F(GuardConfig, WithoutLiveRoutesEverythingIsRejectedAndTheRestGoesDirect) {
  auto p = decodePolicyText(kP).value().value();
  auto g = guardConfig(p, "/opt/tarvel/core/mihomo", liveRoutes{}, catalog);
  ASSERT_TRUE(g) << g.error().message;
  auto rules = rulesOf(*g);
  // Rules are tried from the top, so the core's own path has to come first; otherwise a later rule
  // could catch the connections the core itself opens.
  EXPECT_EQ(rules.front(), "PROCESS-PATH,/opt/tarvel/core/mihomo,DIRECT");
  EXPECT_NE(std::find(rules.begin(), rules.end(), "DOMAIN,service.test,REJECT"), rules.end());
  EXPECT_EQ(rules.back(), "MATCH,DIRECT");
  EXPECT_TRUE(proxyNames(*g).empty());
  EXPECT_EQ(g->config.find("listeners"), nullptr);
  EXPECT_EQ(*g->config.find("tun")->as_object().find("device"), Value("TarvelGuardTun"));
  EXPECT_EQ(Encode(*g->config.find("profile")), R"({"store-selected":false,"store-fake-ip":true})");
}

// Targets A, B and C hold places 0, 1 and 2. B has no upstream, so guard-route-1 is left out and C
// keeps guard-route-2 instead of moving up.
TEST_F(GuardConfig, LiveRoutesGetGuardProxiesByTheirPlaceInTheNameList) {
  auto p = decodePolicyText(R"({"account":"","bindings":[],"rules":[{"kind":"DOMAIN","value":"a.test","target":"A"},
      {"kind":"DOMAIN","value":"b.test","target":"B"},{"kind":"DOMAIN","value":"c.test","target":"C"}]})").value().value();
  liveRoutes live;
  live.Selected = "A";
  live.Routes["A"] = upstream{4001, "pa", "tarvel-1-exit"};
  live.Routes["C"] = upstream{4003, "pc", "tarvel-3-exit"};
  live.Fallback = upstream{4009, "pf", "tarvel-smart-route"};
  auto g = guardConfig(p, "/core", live, catalog);
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(proxyNames(*g), (std::vector<std::string>{"guard-route-0", "guard-route-2", "guard-default", "guard-dns"}));
  auto rules = rulesOf(*g);
  EXPECT_NE(std::find(rules.begin(), rules.end(), "DOMAIN,b.test,REJECT"), rules.end());
  EXPECT_NE(std::find(rules.begin(), rules.end(), "DOMAIN,a.test,guard-route-0"), rules.end());
  // UDP that no earlier rule took is rejected here, just before the final rule, so it does not
  // reach guard-default.
  EXPECT_EQ(rules[rules.size() - 2], "NETWORK,UDP,REJECT");
  EXPECT_EQ(rules.back(), "MATCH,guard-default");
  // chains leads from a guard proxy's name to the name given as third member of its upstream.
  EXPECT_EQ(g->chains.at("guard-route-2"), "tarvel-3-exit");
  EXPECT_EQ(g->chains.at("guard-default"), "tarvel-smart-route");
  // The first proxy is guard-route-0, so port and password must be those of route A. The user name
  // is not taken from the upstream.
  const auto& proxy = g->config.find("proxies")->as_array()[0].as_object();
  EXPECT_EQ(*proxy.find("username"), Value("tarvel-guard"));
  EXPECT_EQ(*proxy.find("password"), Value("pa"));
  EXPECT_EQ(*proxy.find("port"), Value(4001));
  std::string dns = Encode(*g->config.find("dns"));
  EXPECT_NE(dns.find("/dns-query#guard-dns"), std::string::npos);

  // With the guard switched off for exits the Claude and account rules go, the verdicts stay.
  live.GuardDisabled = true;
  auto off = guardConfig(p, "/core", live, catalog);
  auto offRules = rulesOf(*off);
  // Counting instead of finding makes a doubled verdict rule fail as well as a missing one.
  EXPECT_EQ(std::count_if(offRules.begin(), offRules.end(), [](const std::string& r) { return r == "TARVEL-VERDICT,claude,REJECT"; }), 1);
}

}  // namespace
}  // namespace service
