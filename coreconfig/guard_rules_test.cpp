#include <gtest/gtest.h>

#include "coreconfig/rules.h"

namespace coreconfig {
namespace {

using Lines = std::vector<std::string>;

TEST(ClaudeAssignments, SplitsClaudeDomainRulesByTarget) {
  auto got = ClaudeAssignments({
      {"DOMAIN-SUFFIX", "claude.example", "路线一", "claude"},
      {"IP-CIDR", "10.0.0.0/8", "路线一", "claude"},
      {"DOMAIN", "other.example", "路线一", "gpt"},
      {"DOMAIN", "blocked.example", "REJECT", "claude"},
      {"DOMAIN-WILDCARD", "*.claude.example", "DIRECT", "claude"},
      {"DOMAIN", "x.example", "路线一", "Claude"},
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->assigned, "OR,((DOMAIN-SUFFIX,claude.example),(DOMAIN-REGEX,^[^.]*\\.claude\\.example$))");
  EXPECT_EQ(got->refused, "OR,((DOMAIN,blocked.example))");

  auto none = ClaudeAssignments({{"IP-CIDR", "10.0.0.0/8", "REJECT", "claude"}});
  EXPECT_EQ(none->assigned, "");
  EXPECT_EQ(none->refused, "");
  EXPECT_EQ(ClaudeAssignments({{"DOMAIN", "a/b", "REJECT", "claude"}}).error().message,
            "请填写域名，不要包含 https://、路径或通配符。");
}

TEST(ClaudeFence, FencesEveryOtherListenerThenGuards) {
  std::vector<Route> routes(3);
  routes[0].Name = "一";
  routes[1].Name = " 二 ";
  routes[2].Name = "三";
  const std::string c = "OR,((DOMAIN,claude.example))";
  EXPECT_EQ(claudeFence(c, " 二 ", routes),
            (Lines{"AND,((IN-NAME,tarvel-1),(" + c + ")),tarvel-claude-domain-fence",
                   "AND,((IN-NAME,tarvel-3),(" + c + ")),tarvel-claude-domain-fence",
                   "AND,((" + c + "),(NETWORK,UDP)),tarvel-claude-domain-fence", c + ",tarvel-claude-guard",
                   c + ",tarvel-claude-domain-fence"}));
  EXPECT_EQ(claudeFence(c, "", routes), (Lines{c + ",tarvel-claude-domain-fence"}));
  EXPECT_TRUE(claudeFence("", "一", routes).empty());
  EXPECT_TRUE(claudeFence("", "", routes).empty());

  auto domain = ClaudeDomainRules(c, "一", routes);
  ASSERT_EQ(domain.size(), 10u);
  EXPECT_EQ(domain[5], "AND,((IN-NAME,tarvel-2),(TARVEL-VERDICT,claude)),tarvel-claude-domain-fence");
  EXPECT_EQ(domain[9], "TARVEL-VERDICT,claude,tarvel-claude-domain-fence");
  // Without a condition only the verdict's fence remains.
  EXPECT_EQ(ClaudeDomainRules("", "", routes), (Lines{"TARVEL-VERDICT,claude,tarvel-claude-domain-fence"}));
}

TEST(AccountRules, UdpRefusalThenTarget) {
  EXPECT_EQ(AccountRules("OR,((DOMAIN,a.example))", "tarvel-1"),
            (Lines{"AND,((OR,((DOMAIN,a.example))),(NETWORK,UDP)),REJECT", "OR,((DOMAIN,a.example)),tarvel-1"}));
  EXPECT_TRUE(AccountRules("", "tarvel-1").empty());
}

TEST(ProtectedMailRules, VerdictRulesWithRefusals) {
  struct Case {
    std::string_view target, claude;
    Lines want;
  } cases[] = {
      {"tarvel-1",
       "",
       {"TARVEL-VERDICT,claude,tarvel-1", "TARVEL-VERDICT,claude,REJECT", "TARVEL-VERDICT,mail,tarvel-1",
        "TARVEL-VERDICT,mail,REJECT"}},
      {"tarvel-1",
       "tarvel-claude-guard",
       {"TARVEL-VERDICT,claude,tarvel-claude-guard", "TARVEL-VERDICT,claude,tarvel-1", "TARVEL-VERDICT,claude,REJECT",
        "TARVEL-VERDICT,mail,tarvel-1", "TARVEL-VERDICT,mail,REJECT"}},
      {"DIRECT", "", {"TARVEL-VERDICT,claude,REJECT", "TARVEL-VERDICT,mail,REJECT"}},
      {"", "", {"TARVEL-VERDICT,claude,REJECT", "TARVEL-VERDICT,mail,REJECT"}},
      {"PASS", "", {"TARVEL-VERDICT,claude,REJECT", "TARVEL-VERDICT,mail,REJECT"}},
      {"REJECT", "g", {"TARVEL-VERDICT,claude,g", "TARVEL-VERDICT,claude,REJECT", "TARVEL-VERDICT,mail,REJECT"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ProtectedMailRules(c.target, c.claude), c.want) << c.target << c.claude;
}

TEST(GuardLocalRules, UnscopedLocalExceptions) {
  EXPECT_EQ(GuardLocalRules(), localRules(""));
  EXPECT_EQ(GuardLocalRules().size(), 12u);
}

}  // namespace
}  // namespace coreconfig
