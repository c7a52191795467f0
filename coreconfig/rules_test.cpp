/*
 * Pins the rule lines and the user-facing refusal messages character by character, so a changed
 * comma, a reordered line or a reworded message fails here. The tests climb from the single-line
 * builders to the list builders, and the list tests rely on forms pinned earlier: the no-resolve
 * placement checked for Scoped comes back in the local and user rules, and a matcher message comes
 * back unchanged from UserRules. Inputs are literals and small route maps built inside each test,
 * so the tests share no state and can run in any order.
 */
#include "coreconfig/rules.h"

#include <gtest/gtest.h>

namespace coreconfig {
namespace {

// Sent for plain ASCII input that is no bare domain, including an empty value, and reused by the
// UserRules test.
constexpr std::string_view kDomainInput = "请填写域名，不要包含 https://、路径或通配符。";
// Sent when the value holds non-ASCII characters and still can't become a domain, so "a.com/path"
// and "中文/路径" fail with different messages.
constexpr std::string_view kDomainInvalid = "域名格式无效。";
constexpr std::string_view kAddressInvalid = "请填写有效的 IP 地址或网段，例如 203.0.113.0/24。";
constexpr std::string_view kKindUnsupported = "仅支持精确域名、域名后缀、域名通配和 IP 网段规则。";

TEST(Scoped, ScopesToTheInboundOrMovesNoResolveBehindTheTarget) {
  struct Case {
    std::string_view condition, target, inbound, want;
  } cases[] = {
      {"DOMAIN,a.com", "tarvel-1", "tarvel-smart", "AND,((IN-NAME,tarvel-smart),(DOMAIN,a.com)),tarvel-1"},
      {"IP-CIDR,10.0.0.0/8,no-resolve", "DIRECT", "tarvel-2",
       "AND,((IN-NAME,tarvel-2),(IP-CIDR,10.0.0.0/8,no-resolve)),DIRECT"},
      {"IP-CIDR,10.0.0.0/8,no-resolve", "DIRECT", "", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve"},
      {"DOMAIN,a.com", "REJECT", "", "DOMAIN,a.com,REJECT"},
  };
  for (const Case& c : cases) EXPECT_EQ(Scoped(c.condition, c.target, c.inbound), c.want);
}

// Positions are pinned as well as text: adding, dropping or moving an exception means updating the
// count and the indexes here.
TEST(LocalRules, TwelveExceptionsSentDirect) {
  auto plain = localRules("");
  ASSERT_EQ(plain.size(), 12u);
  EXPECT_EQ(plain.front(), "DOMAIN-SUFFIX,localhost,DIRECT");
  EXPECT_EQ(plain[4], "IP-CIDR,127.0.0.0/8,DIRECT,no-resolve");
  EXPECT_EQ(plain.back(), "IP-CIDR6,fe80::/10,DIRECT,no-resolve");
  auto scoped = localRules("tarvel-1");
  EXPECT_EQ(scoped[11], "AND,((IN-NAME,tarvel-1),(IP-CIDR6,fe80::/10,no-resolve)),DIRECT");
}

// The pattern is anchored at both ends and a star can't cross a dot: "*.example.com" covers
// a.example.com but not a.b.example.com. Other regex metacharacters, and the hyphen, come out
// escaped, so they match only themselves.
TEST(WildcardCondition, EscapesAndTurnsStarsIntoOneLabelRuns) {
  EXPECT_EQ(wildcardCondition("*.example.com"), "DOMAIN-REGEX,^[^.]*\\.example\\.com$");
  EXPECT_EQ(wildcardCondition("api-*.x-y.org"), "DOMAIN-REGEX,^api\\-[^.]*\\.x\\-y\\.org$");
  EXPECT_EQ(wildcardCondition("a+b(c)|[d]{e}^$?\\"), "DOMAIN-REGEX,^a\\+b\\(c\\)\\|\\[d\\]\\{e\\}\\^\\$\\?\\\\$");
}

TEST(Matcher, FixedCases) {
  struct Case {
    std::string_view kind, value, want;
    bool error;
  } cases[] = {
      {"DOMAIN", "  ..Example.COM ", "DOMAIN,example.com", false},
      {"DOMAIN-SUFFIX", "faß.de", "DOMAIN-SUFFIX,xn--fa-hia.de", false},
      {"DOMAIN", "βόλος.com", "DOMAIN,xn--nxasmm1c.com", false},
      {"DOMAIN", "Bücher.example", "DOMAIN,xn--bcher-kva.example", false},
      {"DOMAIN", "例子.测试", "DOMAIN,xn--fsqu00a.xn--0zwm56d", false},
      {"DOMAIN", "ＥＸＡＭＰＬＥ．ｃｏｍ", "DOMAIN,example.com", false},
      {"DOMAIN", "XN--FA-HIA.de", "DOMAIN,xn--fa-hia.de", false},
      {"DOMAIN", "https://a.com", kDomainInput, true},
      {"DOMAIN", "a.com/path", kDomainInput, true},
      {"DOMAIN", "a.com:443", kDomainInput, true},
      {"DOMAIN", "*.a.com", kDomainInput, true},
      {"DOMAIN", "a..com", kDomainInput, true},
      {"DOMAIN", "a.com.", kDomainInput, true},
      {"DOMAIN", "-a.com", kDomainInput, true},
      {"DOMAIN", "ab--c.com", kDomainInput, true},
      {"DOMAIN", "", kDomainInput, true},
      {"DOMAIN", "中文/路径", kDomainInvalid, true},
      {"DOMAIN", "中文 空格.com", kDomainInvalid, true},
      {"DOMAIN", "a\u200Db.com", kDomainInvalid, true},
      {"DOMAIN", "ab\u05D0.com", kDomainInvalid, true},
      {"domain", "a.com", kKindUnsupported, true},
      {"IP-CIDR", "203.0.113.9", "IP-CIDR,203.0.113.9/32,no-resolve", false},
      {"IP-CIDR", " 203.0.113.9/24 ", "IP-CIDR,203.0.113.0/24,no-resolve", false},
      {"IP-CIDR", "2001:DB8::1", "IP-CIDR6,2001:db8::1/128,no-resolve", false},
      {"IP-CIDR", "2001:db8:0:0:1::ff/64", "IP-CIDR6,2001:db8::/64,no-resolve", false},
      {"IP-CIDR", "fe80::1%eth0", "IP-CIDR6,fe80::1/128,no-resolve", false},
      {"IP-CIDR", "::ffff:192.0.2.7/120", "IP-CIDR6,::ffff:192.0.2.0/120,no-resolve", false},
      {"IP-CIDR", "::ffff:192.0.2.7", "IP-CIDR6,::ffff:192.0.2.7/128,no-resolve", false},
      {"IP-CIDR", "fe80::1%eth0/64", kAddressInvalid, true},
      {"IP-CIDR", "fe80::1%eth0/", kAddressInvalid, true},
      {"IP-CIDR", "010.0.0.1", kAddressInvalid, true},
      {"IP-CIDR", "10.0.0.0/33", kAddressInvalid, true},
      {"IP-CIDR", "10.0.0.0/08", kAddressInvalid, true},
      {"IP-CIDR", "10.0.0.0/255.0.0.0", kAddressInvalid, true},
      {"IP-CIDR", "example.com", kAddressInvalid, true},
      {"IP-CIDR6", "2001:db8::/32", kKindUnsupported, true},
      {"DOMAIN-WILDCARD", "*.Example.com", "DOMAIN-REGEX,^[^.]*\\.example\\.com$", false},
      {"DOMAIN-WILDCARD", "cdn-*.x.com", "DOMAIN-REGEX,^cdn\\-[^.]*\\.x\\.com$", false},
      {"DOMAIN-WILDCARD", "example.com", "请填写带 * 的域名，例如 *.example.com。", true},
      {"DOMAIN-WILDCARD", "*", "请填写带 * 的域名，例如 *.example.com。", true},
      {"DOMAIN-WILDCARD", "*.例子.com", "请填写带 * 的域名，例如 *.example.com。", true},
      {"PROCESS-NAME", "a.exe", kKindUnsupported, true},
  };
  for (const Case& c : cases) {
    auto got = matcher(c.kind, c.value);
    if (c.error) {
      // The streamed *got is evaluated only when the assertion fails, which is when a value
      // exists. ASSERT also leaves the test before error() could be read from a success.
      ASSERT_FALSE(got.has_value()) << c.kind << " " << c.value << " gave " << *got;
      EXPECT_EQ(got.error().message, c.want) << c.kind << " " << c.value;
    } else {
      ASSERT_TRUE(got.has_value()) << c.kind << " " << c.value << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.kind << " " << c.value;
    }
  }
}

// The two built-in targets match by exact case, so "direct" is looked up as a route name and the
// message repeats it as typed.
TEST(Target, DirectRejectAndRouteNames) {
  Targets targets{{"一号", "tarvel-1-pick"}};
  EXPECT_EQ(Target("DIRECT", targets), "DIRECT");
  EXPECT_EQ(Target("REJECT", targets), "REJECT");
  EXPECT_EQ(Target("一号", targets), "tarvel-1-pick");
  EXPECT_EQ(Target("direct", targets).error().message, "分流规则引用的链路不存在：direct");
  EXPECT_EQ(Target("二号", targets).error().message, "分流规则引用的链路不存在：二号");
}

// A rule with a route target yields the route line, then the same condition with REJECT; DIRECT
// and REJECT targets yield one line. Three rules therefore give four lines, with the route's pair
// at indexes 1 and 2.
TEST(UserRules, OneLineForDirectTwoForRoutes) {
  Targets targets{{"r", "tarvel-1"}};
  std::vector<Rule> rules = {
      {"DOMAIN", "a.com", "DIRECT", ""},
      {"IP-CIDR", "10.1.2.3/8", "r", ""},
      {"DOMAIN-SUFFIX", "b.com", "REJECT", ""},
  };
  auto plain = UserRules(rules, targets, "", false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, (std::vector<std::string>{
                        "DOMAIN,a.com,DIRECT",
                        "IP-CIDR,10.0.0.0/8,tarvel-1,no-resolve",
                        "IP-CIDR,10.0.0.0/8,REJECT,no-resolve",
                        "DOMAIN-SUFFIX,b.com,REJECT",
                    }));
  auto stripped = UserRules(rules, targets, "", true);
  // Stripping removes the no-resolve option and leaves the masked network and target as they were.
  EXPECT_EQ((*stripped)[1], "IP-CIDR,10.0.0.0/8,tarvel-1");
  auto scoped = UserRules(rules, targets, "tarvel-smart", false);
  EXPECT_EQ((*scoped)[2], "AND,((IN-NAME,tarvel-smart),(IP-CIDR,10.0.0.0/8,no-resolve)),REJECT");

  // The first failure ends the call, whether from the condition or the target.
  auto badTarget = UserRules({{"DOMAIN", "a.com", "nope", ""}, {"DOMAIN", "/", "r", ""}}, targets, "", false);
  // The second rule is malformed too, but the first rule's unknown target is reported, so rules
  // are finished one at a time rather than all conditions first.
  EXPECT_EQ(badTarget.error().message, "分流规则引用的链路不存在：nope");
  auto badCondition = UserRules({{"DOMAIN", "/", "nope", ""}}, targets, "", false);
  // Both fields of this one rule are bad; the condition's message wins because it is checked
  // before the target.
  EXPECT_EQ(badCondition.error().message, kDomainInput);
}

// Input alternates names and paths to show the regrouping: paths move ahead of names, and each
// group keeps its input order. Each UDP refusal precedes its route line, and the program's
// spelling is kept.
TEST(BindingRules, TwoLinesEachPathBindingsFirst) {
  Targets targets{{"r1", "tarvel-1"}, {"r2", "tarvel-2-pick"}};
  std::vector<Binding> bindings = {
      {"name", "Claude.exe", "r1"},
      {"path", "/opt/Program Files/App/app.EXE", "r2"},
      {"name", "codex.exe", "r2"},
      {"path", "/srv/share/tool.exe", "r1"},
  };
  auto lines = BindingRules(bindings, targets);
  ASSERT_TRUE(lines.has_value()) << lines.error().message;
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        "AND,((PROCESS-PATH,/opt/Program Files/App/app.EXE),(NETWORK,UDP)),REJECT",
                        "PROCESS-PATH,/opt/Program Files/App/app.EXE,tarvel-2-pick",
                        "AND,((PROCESS-PATH,/srv/share/tool.exe),(NETWORK,UDP)),REJECT",
                        "PROCESS-PATH,/srv/share/tool.exe,tarvel-1",
                        "AND,((PROCESS-NAME,Claude.exe),(NETWORK,UDP)),REJECT",
                        "PROCESS-NAME,Claude.exe,tarvel-1",
                        "AND,((PROCESS-NAME,codex.exe),(NETWORK,UDP)),REJECT",
                        "PROCESS-NAME,codex.exe,tarvel-2-pick",
                    }));
  // No bindings is a success with no lines, not an error.
  EXPECT_TRUE(BindingRules({}, targets)->empty());
}

// Checks run in the order route, process text, form, duplicate, and the first failure decides the
// message. An unknown kind counts as a process error. Length is 1021 + 4 = 1025 here, one past the
// limit. A name may not hold a slash, and a path must start with one, which refuses drive-letter
// and backslash paths. Duplicates ignore case, beyond ASCII too (Ä and ä), even when both bindings
// use the same route.
TEST(BindingRules, RefusalsInTheirOrder) {
  Targets targets{{"r", "tarvel-1"}};
  constexpr std::string_view kRoute = "应用绑定必须关联一条静态 IP 链路。";
  constexpr std::string_view kProcess = "请填写有效的程序名称或完整路径，路径不能包含逗号。";
  constexpr std::string_view kForm = "请为路径规则填写完整的程序路径，或仅填写进程名称。";
  constexpr std::string_view kDuplicate = "这个应用已经绑定了链路。";
  struct Case {
    std::vector<Binding> bindings;
    std::string_view error;
  } cases[] = {
      {{{"name", "a.exe", "other"}}, kRoute},
      {{{"name", "bad,exe", "other"}}, kRoute},  // the route is checked first
      {{{"exe", "a.exe", "r"}}, kProcess},
      {{{"name", "", "r"}}, kProcess},
      {{{"name", "a,b.exe", "r"}}, kProcess},
      {{{"name", "a.exe\n", "r"}}, kProcess},
      {{{"name", std::string(1021, 'a') + ".exe", "r"}}, kProcess},
      {{{"name", "bin/firefox", "r"}}, kForm},
      {{{"path", "usr/bin/firefox", "r"}}, kForm},
      {{{"path", R"(apps\a.exe)", "r"}}, kForm},
      {{{"path", "a.exe", "r"}}, kForm},
      {{{"path", R"(\apps\a.exe)", "r"}}, kForm},
      {{{"path", R"(C:\apps\a.exe)", "r"}}, kForm},
      {{{"name", "Claude.exe", "r"}, {"name", "claude.EXE", "r"}}, kDuplicate},
      {{{"path", "/A/Ä.exe", "r"}, {"path", "/a/ä.exe", "r"}}, kDuplicate},
  };
  for (const Case& c : cases) {
    auto got = BindingRules(c.bindings, targets);
    ASSERT_FALSE(got.has_value()) << c.bindings[0].Process;
    EXPECT_EQ(got.error().message, c.error) << c.bindings[0].Process;
  }
  // Linux programs by their own names: no extension needed, a path is absolute.
  auto linux = BindingRules({{"name", "firefox", "r"}, {"path", "/usr/bin/curl", "r"}, {"name", "app.exe", "r"},
                             {"name", "a:b", "r"}},
                            targets);
  ASSERT_TRUE(linux.has_value()) << linux.error().message;
  EXPECT_EQ(linux->at(1), "PROCESS-PATH,/usr/bin/curl,tarvel-1");
  EXPECT_EQ(linux->at(3), "PROCESS-NAME,firefox,tarvel-1");
  // A name and a path binding of one program are two bindings, and 1024 code points pass.
  EXPECT_TRUE(BindingRules({{"name", "a.exe", "r"}, {"path", "/x/a.exe", "r"}}, targets).has_value());
  // 1020 + 4 = 1024 characters, exactly at the limit.
  EXPECT_TRUE(BindingRules({{"name", std::string(1020, 'a') + ".exe", "r"}}, targets).has_value());
}

}  // namespace
}  // namespace coreconfig
