/*
 * Pins the exact lines, counts and order that the rule builders give for routes, smart routing,
 * check sites and node servers. The builders are called directly with small hand-made settings,
 * and the expected lines are spelled out or put together from the same build values that the
 * builders read. Index checks such as 3 + 34 mark where one block of rules ends and the next
 * begins, so a rule added to a block moves the numbers in several tests.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "coreconfig/rules.h"
#include "tarvel/build_values.h"

namespace coreconfig {
namespace {

using Lines = std::vector<std::string>;

std::size_t countStarting(const Lines& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

Catalog catalog() {
  auto c = LoadCatalog();
  EXPECT_TRUE(c.has_value());
  return *c;
}

// "claude" is missing from the smart categories and still accepted, because the catalog knows it.
// The disabled list keeps the order of the settings, and the rules of "work" and "mail" drop out.
TEST(ActiveRules, DisabledCategoriesAndUnknownOnes) {
  SmartSettings smart;
  smart.Categories = {{"work", "工作", false}, {"mail", "邮箱", false}, {"home", "家", true}};
  smart.Rules = {{"DOMAIN", "a.example", "DIRECT", ""},
                 {"DOMAIN", "b.example", "DIRECT", "work"},
                 {"DOMAIN", "c.example", "DIRECT", "claude"},
                 {"DOMAIN", "d.example", "DIRECT", "home"},
                 {"DOMAIN", "e.example", "DIRECT", "mail"}};
  auto got = activeRules(smart, catalog());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->disabled, (Lines{"work", "mail"}));
  Lines values;
  for (const Rule& r : got->rules) values.push_back(r.Value);
  EXPECT_EQ(values, (Lines{"a.example", "c.example", "d.example"}));

  smart.Rules.push_back({"DOMAIN", "f.example", "DIRECT", "nowhere"});
  EXPECT_EQ(activeRules(smart, catalog()).error().message, "分流规则引用的分类不存在。");
  // The rule with the unknown category is still in place, so this also shows that a stored
  // decoding error is reported first.
  smart.invalid = Error{"规则分类格式无效。"};
  EXPECT_EQ(activeRules(smart, catalog()).error().message, "规则分类格式无效。");
}

// Seventeen conditions give two lines each, the target and then REJECT, behind the one line that
// was already there: 1 + 34 = 35.
TEST(CheckRules, ThirtyFourRulesInPairs) {
  auto lines = appendCheckRules({"first"}, "tarvel-2", "tarvel-2-exit");
  ASSERT_EQ(lines.size(), 35u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], std::string("AND,((IN-NAME,tarvel-2),(DOMAIN,") + tarvel::build_values::check_exact_hosts[0] +
                          ")),tarvel-2-exit");
  EXPECT_EQ(lines[2], std::string("AND,((IN-NAME,tarvel-2),(DOMAIN,") + tarvel::build_values::check_exact_hosts[0] +
                          ")),REJECT");
  // Seven of the seventeen conditions are domain suffixes, which makes 14 lines.
  EXPECT_EQ(countStarting(lines, "AND,((IN-NAME,tarvel-2),(DOMAIN-SUFFIX,"), 2u * (1 + 3 + 3));
  // With an empty inbound the conditions are written bare, and the pair stays even for DIRECT.
  auto plain = appendCheckRules({}, "", "DIRECT");
  EXPECT_EQ(plain.back(), std::string("DOMAIN-SUFFIX,") + tarvel::build_values::dns_leak_domains[2] + ",REJECT");
}

// The count is 2 verdict lines, 1 service host, 34 check lines, 12 local lines, 2 China lines and
// 1 catch-all, 52 in all. Each condition that is not empty adds one line behind the verdicts and
// moves the rest down by one, so geosite-cn goes from 49 to 51.
TEST(RouteRules, FiftyTwoRulesOrFiftyFourWithBothConditions) {
  auto bare = RouteRules("tarvel-1", "tarvel-1-exit", "tarvel-1-guard", "DIRECT", "", "");
  ASSERT_EQ(bare.size(), 52u);
  EXPECT_EQ(bare[0], "AND,((IN-NAME,tarvel-1),(TARVEL-VERDICT,claude)),tarvel-1-guard");
  EXPECT_EQ(bare[1], "AND,((IN-NAME,tarvel-1),(TARVEL-VERDICT,mail)),tarvel-1-exit");
  EXPECT_EQ(bare[2], std::string("AND,((IN-NAME,tarvel-1),(DOMAIN,") + tarvel::build_values::service_host +
                         ")),tarvel-1-exit");
  EXPECT_EQ(bare[3 + 34], "AND,((IN-NAME,tarvel-1),(DOMAIN-SUFFIX,localhost)),DIRECT");
  EXPECT_EQ(bare[49], "AND,((IN-NAME,tarvel-1),(RULE-SET,geosite-cn)),DIRECT");
  EXPECT_EQ(bare[50], "AND,((IN-NAME,tarvel-1),(RULE-SET,geoip-cn,no-resolve)),DIRECT");
  EXPECT_EQ(bare[51], "IN-NAME,tarvel-1,tarvel-1-exit");

  auto full = RouteRules("tarvel-1", "tarvel-1-exit", "tarvel-claude-guard", "tarvel-1-front", "OR,((DOMAIN,c))",
                         "OR,((DOMAIN,a))");
  ASSERT_EQ(full.size(), 54u);
  EXPECT_EQ(full[2], "AND,((IN-NAME,tarvel-1),(OR,((DOMAIN,c)))),tarvel-claude-guard");
  EXPECT_EQ(full[3], "AND,((IN-NAME,tarvel-1),(OR,((DOMAIN,a)))),tarvel-1-exit");
  EXPECT_EQ(full[51], "AND,((IN-NAME,tarvel-1),(RULE-SET,geosite-cn)),tarvel-1-front");
}

// Six address checks and two closing lines make 8. A Claude target that equals the guard adds
// nothing, even though a condition is passed; a different one adds the verdict line and the
// condition line, which gives 10.
TEST(ExitOnlyRules, VerdictIpChecksThenGuard) {
  auto same = ExitOnlyRules("tarvel-2", "tarvel-2-exit", "tarvel-2-guard", "tarvel-2-guard", "OR,((DOMAIN,c))");
  ASSERT_EQ(same.size(), 8u);
  EXPECT_EQ(same[0], std::string("AND,((IN-NAME,tarvel-2),(") + tarvel::build_values::ip_check_conditions[0] +
                         ")),tarvel-2-exit");
  EXPECT_EQ(same[6], "IN-NAME,tarvel-2,tarvel-2-guard");
  EXPECT_EQ(same[7], "IN-NAME,tarvel-2,REJECT");

  auto claude = ExitOnlyRules("tarvel-2", "tarvel-2-exit", "tarvel-2-guard", "tarvel-claude-guard", "OR,((DOMAIN,c))");
  ASSERT_EQ(claude.size(), 10u);
  EXPECT_EQ(claude[0], "AND,((IN-NAME,tarvel-2),(TARVEL-VERDICT,claude)),tarvel-claude-guard");
  EXPECT_EQ(claude[1], "AND,((IN-NAME,tarvel-2),(OR,((DOMAIN,c)))),tarvel-claude-guard");
  // Without a condition only the verdict line is added: 1 + 6 + 2 = 9.
  EXPECT_EQ(ExitOnlyRules("tarvel-2", "t", "g", "c", "").size(), 9u);
}

TEST(SmartRules, FinalTargetsAndMiddleParts) {
  Targets targets{{"路线一", "tarvel-1-exit"}};
  std::vector<Rule> rules = {{"DOMAIN", "a.example", "路线一", ""}};
  // A chosen default leaves out the local, check and China blocks, so just the user pair, the mail
  // pair and one final line remain. DIRECT gets no REJECT line behind it.
  SmartSettings direct;
  direct.Default = "DIRECT";
  auto d = smartRules(rules, targets, "tarvel-smart", "OR,((DOMAIN,m))", direct, "tarvel-selected-route");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (Lines{"AND,((IN-NAME,tarvel-smart),(DOMAIN,a.example)),tarvel-1-exit",
                       "AND,((IN-NAME,tarvel-smart),(DOMAIN,a.example)),REJECT",
                       "AND,((IN-NAME,tarvel-smart),(OR,((DOMAIN,m)))),tarvel-selected-route",
                       "AND,((IN-NAME,tarvel-smart),(OR,((DOMAIN,m)))),REJECT", "IN-NAME,tarvel-smart,DIRECT"}));

  // The same default ends in one line when an inbound is given and in two when none is.
  SmartSettings route;
  route.Default = "路线一";
  auto scoped = smartRules({}, targets, "tarvel-smart", "", route, "S");
  EXPECT_EQ(*scoped, (Lines{"IN-NAME,tarvel-smart,tarvel-1-exit"}));
  auto unscoped = smartRules({}, targets, "", "", route, "S");
  EXPECT_EQ(*unscoped, (Lines{"MATCH,tarvel-1-exit", "MATCH,REJECT"}));
  route.Default = "无";
  EXPECT_EQ(smartRules({}, targets, "", "", route, "S").error().message, "分流规则引用的链路不存在：无");

  // With neither a default nor an ordinary node the whole middle part appears: 2 user, 12 local,
  // 34 check, 2 China and 1 final line. The blocks therefore start at 2, 14 and 48.
  SmartSettings plain;
  auto p = smartRules(rules, targets, "tarvel-smart", "", plain, "tarvel-selected-route");
  ASSERT_EQ(p->size(), 2u + 12u + 34u + 2u + 1u);
  EXPECT_EQ((*p)[2], "AND,((IN-NAME,tarvel-smart),(DOMAIN-SUFFIX,localhost)),DIRECT");
  EXPECT_EQ((*p)[14], std::string("AND,((IN-NAME,tarvel-smart),(DOMAIN,") + tarvel::build_values::check_exact_hosts[0] +
                          ")),tarvel-selected-route");
  EXPECT_EQ((*p)[48], "AND,((IN-NAME,tarvel-smart),(RULE-SET,geosite-cn)),DIRECT");
  EXPECT_EQ(p->back(), "IN-NAME,tarvel-smart,tarvel-selected-route");

  SmartSettings ordinary;
  ordinary.Ordinary = "普通";
  ordinary.Default = "DIRECT";  // the ordinary node wins over a default
  auto o = smartRules({}, targets, "tarvel-smart", "", ordinary, "tarvel-selected-route");
  // The ordinary node brings the check and China blocks but no local one, and its final line has a
  // REJECT behind it although an inbound is given.
  ASSERT_EQ(o->size(), 34u + 2u + 2u);
  EXPECT_EQ(countStarting(*o, "AND,((IN-NAME,tarvel-smart),(DOMAIN-SUFFIX,localhost))"), 0u);
  EXPECT_EQ((*o)[36], "IN-NAME,tarvel-smart,tarvel-ordinary");
  EXPECT_EQ((*o)[37], "IN-NAME,tarvel-smart,REJECT");

  EXPECT_EQ(smartRules({{"DOMAIN", "a.example", "无", ""}}, targets, "", "", plain, "S").error().message,
            "分流规则引用的链路不存在：无");
}

// Eight nodes give five rules. "a" and "b" fall together once case, the closing dot and the quoted
// port are evened out; "e" has a space in its host and "f" has no port, so both are skipped. The
// order is by bytes, which puts "IP-CIDR," before "IP-CIDR6,".
TEST(EndpointRules, DirectRulesForTheProxyServersSorted) {
  auto s = DecodeSettings(std::string_view(R"({"nodes": {
      "b": {"server": "Node.Example.", "port": 443},
      "a": {"server": "node.example", "port": "443"},
      "c": {"server": "[2001:DB8::1]", "port": 8443},
      "d": {"server": "198.51.100.7", "port": 80},
      "e": {"server": "bad host", "port": 80},
      "f": {"server": "no-port.example"},
      "g": {"server": "例子.测试", "port": 1},
      "h": {"server": "fe80::1%eth0", "port": 2}}})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(endpointRules(s->Nodes, "IN-NAME,tarvel-smart"),
            (Lines{"AND,((IN-NAME,tarvel-smart),(DOMAIN,node.example),(DST-PORT,443)),DIRECT",
                   "AND,((IN-NAME,tarvel-smart),(DOMAIN,例子.测试),(DST-PORT,1)),DIRECT",
                   "AND,((IN-NAME,tarvel-smart),(IP-CIDR,198.51.100.7/32,no-resolve),(DST-PORT,80)),DIRECT",
                   "AND,((IN-NAME,tarvel-smart),(IP-CIDR6,2001:db8::1/128,no-resolve),(DST-PORT,8443)),DIRECT",
                   "AND,((IN-NAME,tarvel-smart),(IP-CIDR6,fe80::1%eth0/128,no-resolve),(DST-PORT,2)),DIRECT"}));
  EXPECT_TRUE(endpointRules({}, "IN-TYPE,TUN").empty());
}

// appendChinaRules refers to geosite-cn and geoip-cn by these names, so a rename here has to be
// made there too.
TEST(RuleProviders, ThreeRuleSets) {
  const auto& p = ruleSetBehaviors();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].name, "geosite-cn");
  EXPECT_EQ(p[1].name, "geosite-google");
  EXPECT_EQ(p[2].name, "geoip-cn");
  EXPECT_EQ(p[2].behavior, "ipcidr");
}

}  // namespace
}  // namespace coreconfig
