/*
 * Runs rule lines through the whole path a real one takes: split into fields, parsed against a
 * fixed group of rule sets, matched against one connection, and named as a record would name it.
 * The tests are tables, so a new case is one more row. Matching cases also count name lookups,
 * because resolving when no rule needs an address is an error even if the verdict comes out right.
 */
#include "testcore/rule.h"

#include <gtest/gtest.h>

namespace tarvel::testcore {
namespace {

using Sets = std::map<std::string, std::shared_ptr<const RuleSet>>;

// The set "binary" has no entries, as for a provider whose file yields nothing. A rule naming it
// must still parse and then match no host, not even "exact.example", which "list" does hold.
Sets test_sets() {
  auto domains = std::make_shared<RuleSet>();
  domains->name = "list";
  domains->behavior = "domain";
  // Each spelling has its own reach: "+." takes the name and everything below it, a leading "."
  // only what is below, and "*." exactly one more label. So "sub.example.net" itself fails, and
  // "one.wild.example" passes where "two.one.wild.example" does not.
  domains->domains = {"+.example.org", ".sub.example.net", "*.wild.example", "exact.example"};
  auto mrs = std::make_shared<RuleSet>();
  mrs->name = "binary";
  mrs->behavior = "domain";
  auto cidr = std::make_shared<RuleSet>();
  cidr->name = "nets";
  cidr->behavior = "ipcidr";
  cidr->prefixes = {text::parse_ip_prefix("192.0.2.0/24")->masked()};
  return Sets{{"list", domains}, {"binary", mrs}, {"nets", cidr}};
}

// The defaults let a row state only what it tests: {"a.test"} is port 80 on inbound l1 of type
// HTTP. Fields are filled in order, so a row that changes the inbound must spell out the port too.
struct Dest {
  const char* host;  // a name or an address
  std::uint16_t port = 80;
  const char* inbound = "l1";
  const char* type = "HTTP";
};

// A name resolves to 10.1.2.3 (names under "v6.") or 2001:db8::5, and every lookup is counted.
ConnectionFacts facts(const Dest& d, int* lookups) {
  ConnectionFacts f;
  f.inbound_name = d.inbound;
  f.inbound_type = d.type;
  f.port = d.port;
  if (auto ip = text::parse_ip_address(d.host)) {
    f.ip = ip;
  } else {
    f.host = d.host;
    // The callback keeps the pointer, so the caller's counter must outlive the facts.
    f.resolve = [lookups](const std::string& name) {
      ++*lookups;
      return text::parse_ip_address(name.starts_with("v6.") ? "2001:db8::5" : "10.1.2.3");
    };
  }
  // Any argument but "claude" gives an empty list, which must read as no match. The host tested is
  // api.claude.ai, so a listed domain has to cover its subdomains too.
  f.verdicts = [](const std::string& argument) {
    return argument == "claude" ? std::vector<std::string>{"claude.ai"} : std::vector<std::string>{};
  };
  return f;
}

TEST(Rule, ConditionsMatchTheirConnections) {
  struct Case {
    const char* line;
    Dest dest;
    bool matches;
    // Zero by default, so each row without a number also asserts that no lookup happened, as for
    // the no-resolve rows.
    int lookups = 0;
  } cases[] = {
      {"DOMAIN,Example.COM,x", {"example.com"}, true},
      {"DOMAIN,example.com,x", {"a.example.com"}, false},
      {"DOMAIN-SUFFIX,example.com,x", {"example.com"}, true},
      {"DOMAIN-SUFFIX,example.com,x", {"a.b.example.com"}, true},
      {"DOMAIN-SUFFIX,example.com,x", {"badexample.com"}, false},
      {"DOMAIN-SUFFIX,example.com,x", {"93.184.216.34"}, false},
      {"DOMAIN-KEYWORD,ampl,x", {"www.example.com"}, true},
      {"DOMAIN-REGEX,^a\\d+\\.example\\.com$,x", {"a12.example.com"}, true},
      {"DOMAIN-REGEX,^a\\d+\\.example\\.com$,x", {"b.example.com"}, false},
      {"IP-CIDR,10.0.0.0/8,x", {"10.200.0.1"}, true},
      {"IP-CIDR,10.0.0.0/8,x", {"11.0.0.1"}, false},
      {"IP-CIDR,10.0.0.0/8,x", {"name.test"}, true, 1},
      {"IP-CIDR,10.0.0.0/8,x,no-resolve", {"name.test"}, false},
      {"IP-CIDR6,2001:db8::/32,x", {"2001:db8::1"}, true},
      {"IP-CIDR6,2001:db8::/32,x", {"v6.name.test"}, true, 1},
      {"IP-CIDR6,2001:db8::/32,x", {"10.0.0.1"}, false},
      {"NETWORK,TCP,x", {"a.test"}, true},
      {"NETWORK,udp,x", {"a.test"}, false},
      {"DST-PORT,80/443/8000-8100,x", {"a.test", 8080}, true},
      {"DST-PORT,80/443/8000-8100,x", {"a.test", 22}, false},
      {"IN-NAME,l1,x", {"a.test"}, true},
      {"IN-NAME,l1,x", {"a.test", 80, "l2"}, false},
      {"IN-TYPE,HTTP/SOCKS5,x", {"a.test", 80, "l1", "Socks5"}, true},
      {"IN-TYPE,TUN,x", {"a.test", 80, "l1", "HTTPS"}, false},
      {"RULE-SET,list,x", {"deep.a.example.org"}, true},
      {"RULE-SET,list,x", {"example.org"}, true},
      {"RULE-SET,list,x", {"sub.example.net"}, false},
      {"RULE-SET,list,x", {"a.sub.example.net"}, true},
      {"RULE-SET,list,x", {"one.wild.example"}, true},
      {"RULE-SET,list,x", {"two.one.wild.example"}, false},
      {"RULE-SET,binary,x", {"exact.example"}, false},
      {"RULE-SET,nets,x", {"192.0.2.77"}, true},
      {"TARVEL-VERDICT,claude,x", {"api.claude.ai"}, true},
      {"TARVEL-VERDICT,mail,x", {"api.claude.ai"}, false},
      {"PROCESS-NAME,curl,x", {"a.test"}, false},
      {"PROCESS-PATH,/usr/bin/curl,x", {"a.test"}, false},
      {"PROCESS-PATH-REGEX,.*,x", {"a.test"}, false},
      {"GEOIP,CN,x", {"10.0.0.1"}, false},
      {"AND,((IN-NAME,l1),(DOMAIN-SUFFIX,example.com)),x", {"www.example.com"}, true},
      {"AND,((IN-NAME,l1),(DOMAIN-SUFFIX,example.com)),x", {"www.example.com", 80, "l2"}, false},
      {"OR,((DOMAIN,nothing.test),(DST-PORT,80)),x", {"a.test"}, true},
      {"NOT,((NETWORK,UDP)),x", {"a.test"}, true},
      {"NOT,((NETWORK,TCP)),x", {"a.test"}, false},
      // Escaped parentheses belong to the pattern, balanced or not.
      {"AND,((DOMAIN-REGEX,^a\\(b\\)$),(NETWORK,TCP)),x", {"a(b)"}, true},
      {"AND,((DOMAIN-REGEX,^x\\)$),(IN-NAME,l1)),x", {"x)"}, true},
      {"OR,((AND,((IN-NAME,l1),(NOT,((DOMAIN,a.test))))),(DOMAIN,b.test)),x", {"c.test"}, true},
      {"OR,((AND,((IN-NAME,l1),(NOT,((DOMAIN,a.test))))),(DOMAIN,b.test)),x", {"a.test"}, false},
      {"OR,((AND,((IN-NAME,l1),(NOT,((DOMAIN,a.test))))),(DOMAIN,b.test)),x", {"b.test", 80, "l2"}, true},
      {"AND,((IP-CIDR,10.0.0.0/8,no-resolve),(IN-NAME,l1)),x", {"name.test"}, false},
      {"AND,((IP-CIDR,10.0.0.0/8),(IN-NAME,l1)),x", {"name.test"}, true, 1},
      // One lookup serves every IP rule of the connection.
      {"OR,((IP-CIDR,192.0.2.0/24),(IP-CIDR,10.0.0.0/8)),x", {"name.test"}, true, 1},
  };
  Sets sets = test_sets();
  for (const auto& c : cases) {
    auto rule = parse_rule_line(c.line, sets);
    // Stops the test at the first line that does not parse, since the lines below dereference the
    // rule.
    ASSERT_TRUE(rule) << c.line << ": " << rule.error();
    // Counter and facts are new for each row. The facts remember a resolved address, so sharing
    // them would hide the lookups of later rows.
    int lookups = 0;
    ConnectionFacts f = facts(c.dest, &lookups);
    EXPECT_EQ(condition_matches(rule->condition, f), c.matches) << c.line << " / " << c.dest.host;
    EXPECT_EQ(lookups, c.lookups) << c.line << " / " << c.dest.host;
    EXPECT_EQ(rule->target, "x") << c.line;
  }
}

// The order of checks shows in the reasons. In "DOMAIN-REGEX,(,x" the open parenthesis swallows
// the second comma, leaving two fields and no target, so the whole line is refused before the
// pattern is looked at. "[a" splits normally and gets as far as the pattern error.
TEST(Rule, BadLinesAreRefusedWithTheReason) {
  struct Case {
    const char* line;
    const char* reason;
  } cases[] = {
      {"DOMAIN-REGEX,[a,x", "DOMAIN-REGEX: invalid pattern \"[a\""},
      {"DOMAIN-REGEX,(,x", "invalid rule \"DOMAIN-REGEX,(,x\""},
      {"IP-CIDR,10.0.0.0/33,x", "IP-CIDR: invalid prefix \"10.0.0.0/33\""},
      {"IP-CIDR6,zz::/8,x", "IP-CIDR6: invalid prefix \"zz::/8\""},
      {"DST-PORT,99999,x", "DST-PORT: invalid port \"99999\""},
      {"DST-PORT,90-80,x", "DST-PORT: invalid port \"90-80\""},
      {"NETWORK,icmp,x", "NETWORK: invalid network \"icmp\""},
      {"AND,(IN-NAME,l1),x", "invalid logic payload \"(IN-NAME,l1)\""},
      {"AND,((IN-NAME,l1)(IN-NAME,l2)),x", "invalid logic payload \"((IN-NAME,l1)(IN-NAME,l2))\""},
      {"NOT,((IN-NAME,a),(IN-NAME,b)),x", "NOT takes one condition: \"((IN-NAME,a),(IN-NAME,b))\""},
      {"AND,((MATCH,x)),x", "MATCH is not a condition"},
      {"AND,((DOMAIN)),x", "invalid condition \"DOMAIN\""},
      {"RULE-SET,nope,x", "rule set \"nope\" not found"},
      {"TARVEL-VERDICT,../claude,x", "TARVEL-VERDICT: invalid verdict \"../claude\""},
      {"DOMAIN,example.com", "invalid rule \"DOMAIN,example.com\""},
      {"MATCH", "invalid rule \"MATCH\""},
  };
  Sets sets = test_sets();
  for (const auto& c : cases) {
    auto rule = parse_rule_line(c.line, sets);
    ASSERT_FALSE(rule) << c.line;
    // Only the beginning is compared, as long as the expected text, so a message may go on with
    // further detail.
    EXPECT_EQ(rule.error().substr(0, std::string(c.reason).size()), c.reason) << c.line << ": " << rule.error();
  }
}

// Records do not simply echo the line. IP-CIDR6 shares the word "IPCIDR", no-resolve is left out,
// and domains appear lower-cased while the network keeps its written "UDP". Logical kinds stay in
// upper case, and a nested NOT carries its own "!" inside the parentheses.
TEST(Rule, RecordsNameRulesAsTheCoreDoes) {
  struct Case {
    const char* line;
    const char* rule;
    const char* payload;
  } cases[] = {
      {"MATCH,x", "Match", ""},
      {"DOMAIN-SUFFIX,Example.COM,x", "DomainSuffix", "example.com"},
      {"IP-CIDR6,2001:db8::/32,x,no-resolve", "IPCIDR", "2001:db8::/32"},
      {"DST-PORT,443,x", "DstPort", "443"},
      {"IN-NAME,tarvel-1,x", "InName", "tarvel-1"},
      {"RULE-SET,list,x", "RuleSet", "list"},
      {"TARVEL-VERDICT,claude,x", "TarvelVerdict", "claude"},
      {"PROCESS-PATH-REGEX,.*,x", "ProcessPathRegex", ".*"},
      {"AND,((IN-NAME,tarvel-1),(TARVEL-VERDICT,claude)),x", "AND", "((InName,tarvel-1) && (TarvelVerdict,claude))"},
      {"OR,((DOMAIN,A.test),(NOT,((NETWORK,UDP)))),x", "OR", "((Domain,a.test) || (NOT,(!(Network,UDP))))"},
  };
  Sets sets = test_sets();
  for (const auto& c : cases) {
    auto rule = parse_rule_line(c.line, sets);
    ASSERT_TRUE(rule) << c.line;
    EXPECT_EQ(rule_word(rule->type), c.rule) << c.line;
    EXPECT_EQ(rule_record_payload(rule->condition), c.payload) << c.line;
  }
}

TEST(Rule, SplitKeepsParenthesesAndEscapesTogether) {
  EXPECT_EQ(split_rule_fields("MATCH,DIRECT"), (std::vector<std::string>{"MATCH", "DIRECT"}));
  EXPECT_EQ(split_rule_fields("OR,((DOMAIN,a),(AND,((X,1),(Y,2)))),g,no-resolve"),
            (std::vector<std::string>{"OR", "((DOMAIN,a),(AND,((X,1),(Y,2))))", "g", "no-resolve"}));
  // The pattern holds one backslash before the parenthesis. Were that parenthesis counted, the
  // comma after "$" would seem to lie inside it and only two fields would come out.
  EXPECT_EQ(split_rule_fields("DOMAIN-REGEX,^a\\(b$,g"), (std::vector<std::string>{"DOMAIN-REGEX", "^a\\(b$", "g"}));
  // An empty line gives one empty field, so the first field can be read without a size check.
  EXPECT_EQ(split_rule_fields(""), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace tarvel::testcore
