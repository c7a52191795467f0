/*
 * Checks the decoding rules and value helpers through the public functions, mostly with tables of
 * JSON snippets and expected results. The helpers parse and decode report a failure and hand back
 * a default value, so a test can go on. Most tables stream the input into the assertion, so a
 * failing row can be told apart. Together the tests separate three outcomes: a type error that
 * fails the decoding, a problem kept in invalid, and a bad value that is quietly mapped to a
 * default.
 */
#include "coreconfig/settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json/reader.h"

namespace coreconfig {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so only compile in void
// functions.
Value parse(std::string_view text) {
  auto v = parseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

Settings decode(std::string_view text) {
  auto s = DecodeSettings(text);
  // The message is read only on failure, since error() must not be called on a result that holds a
  // value.
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message);
  return s ? *s : Settings{};
}

// The rows cover both edges, 1 and 65535 accepted, 0 and 65536 refused, and the split between JSON
// numbers and strings: 443.0 is a port as a number but not as a string.
TEST(PortNumber, AcceptsIntegralNumbersAndTrimmedSignedDecimalTexts) {
  struct Case {
    std::string_view json;
    int port;
  } cases[] = {
      {"443", 443}, {"443.0", 443}, {"\"443\"", 443}, {"\" 443\\t\"", 443}, {"\"+443\"", 443},
      {"\"\\u3000443\\u00a0\"", 443}, {"\"000443\"", 443}, {"65535", 65535}, {"1", 1},
      {"443.5", 0}, {"\"443.0\"", 0}, {"\"0x1bb\"", 0}, {"\"4e2\"", 0}, {"\"4_43\"", 0}, {"0", 0},
      {"65536", 0}, {"-443", 0}, {"\"-443\"", 0}, {"\"+\"", 0}, {"\"\"", 0}, {"1e300", 0},
      {"\"99999999999999999999999\"", 0}, {"true", 0}, {"null", 0}, {"[443]", 0}, {"{}", 0},
  };
  for (const Case& c : cases) {
    // The doubled backslashes leave the escapes to the JSON reader, so U+3000 and U+00A0 reach
    // PortNumber as real characters and are trimmed as spaces.
    auto v = tarvel::json::parse_json_text(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(PortNumber(*v), c.port) << c.json;
  }
}

// In the last row an empty list is followed by a null under another letter case: the null is
// visited second and turns HasCombos off again.
TEST(DecodeSettings, AnEmptyCombinationListIsStillAList) {
  struct Case {
    std::string_view combos;
    bool given;
  } cases[] = {{"", false}, {R"(, "combos": null)", false}, {R"(, "combos": [])", true},
               {R"(, "combos": [["a"]])", true}, {R"(, "combos": [], "Combos": null)", false}};
  for (const Case& c : cases) {
    // Every non-empty row brings its own leading comma, so the empty row still gives valid JSON.
    Settings s = decode(R"({"routes": [{"name": "r")" + std::string(c.combos) + "}]}");
    // ASSERT, because the next line indexes the vector and must not run when it is empty.
    ASSERT_EQ(s.Routes.size(), 1u);
    EXPECT_EQ(s.Routes[0].HasCombos, c.given) << c.combos;
  }
}

// An invalid port must not fail the decoding: even true or an object gives -1, where a text member
// would raise a type error.
TEST(DecodeSettings, RoutePortIsMinusOneWhenAbsentOrInvalid) {
  struct Case {
    std::string_view port;  // member text, empty for none
    int want;
  } cases[] = {
      {"\"port\": \"8080\"", 8080}, {"\"port\": 8080.0", 8080}, {"\"port\": 8080", 8080}, {"\"PORT\": \" 81 \"", 81},
      {"\"port\": \"80a\"", -1},    {"\"port\": 0", -1},        {"\"port\": 65536", -1}, {"\"port\": true", -1},
      {"\"port\": null", -1},       {"", -1},                   {"\"port\": {}", -1},
  };
  for (const Case& c : cases) {
    // The comma is added only when there is a member to follow it.
    std::string json = "{\"routes\": [{\"name\": \"r\"" + std::string(c.port.empty() ? "" : ", ") +
                       std::string(c.port) + "}]}";
    Settings s = decode(json);
    ASSERT_EQ(s.Routes.size(), 1u) << json;
    EXPECT_EQ(s.Routes[0].Port, c.want) << json;
  }
  // A null element is a route of its own, with no port either.
  Settings s = decode(R"({"routes": [null]})");
  ASSERT_EQ(s.Routes.size(), 1u);
  // fields visits nothing for null, so the -1 that decodeRoute starts from is what gets stored.
  EXPECT_EQ(s.Routes[0].Port, -1);
}

// Truth goes by emptiness, not by meaning: the strings "false" and "0" are true because they hold
// characters, and [0] is true because it has an element.
TEST(DecodeSettings, ExitOnlyAndSmartEnabledReadByTruth) {
  struct Case {
    std::string_view value;
    bool want;
  } cases[] = {
      {"\"false\"", true}, {"\"0\"", true}, {"1", true}, {"[0]", true}, {"{\"a\": 0}", true}, {"true", true},
      {"0", false},        {"0.0", false},  {"\"\"", false}, {"[]", false}, {"{}", false}, {"null", false},
      {"false", false},
  };
  for (const Case& c : cases) {
    std::string v(c.value);
    // The same value goes into both places, so the two switches cannot drift apart in how they
    // read it.
    Settings s = decode(R"({"routes": [{"exit_only": )" + v + R"(}], "smart_routing": {"enabled": )" + v + "}}");
    ASSERT_EQ(s.Routes.size(), 1u);
    EXPECT_EQ(s.Routes[0].ExitOnly, c.want) << c.value;
    EXPECT_EQ(s.Smart.Enabled, c.want) << c.value;
  }
  // With no member at all the pointer in decodeRoute stays null, which truthy reads as false.
  EXPECT_FALSE(decode(R"({"routes": [{}]})").Routes[0].ExitOnly);
}

TEST(DecodeSettings, MemberNamesFoldCaseLaterWinsUnknownIgnored) {
  // Two names hold letters outside ASCII that fold into it: the Kelvin sign for k, written as a
  // JSON escape, and the long s in single_route. The names with hyphens must stay unknown, since
  // folding touches letters only.
  Settings s = decode(R"({
    "ROUTES": [{"Name": "一号", "MODE": "直连", "Entry": "e", "FRONT": "f", "tunnel": "t", "Exit": "x",
                "EXPECTED": "exp", "Chain": ["a", "b"], "COMBOS": [["a"], null, ["b", "c"]], "unknown": 1}],
    "Nodes": {"n1": {"type": "ss"}},
    "BINDINGS": [{"\u212Aind": "name", "PROCESS": "a.exe", "Route": "一号"}],
    "App_Capture": true,
    "TUN_SCOPE": "all",
    "tun-scope": "ignored",
    "system-proxy-route": "ignored",
    "System_Proxy_Route": "一号",
    "ſingle_route": true,
    "Exit_Guard_Enabled": false,
    "SYSTEM_GUARD_ENABLED": true,
    "version": 3,
    "subscriptions": [{"url": 5}]
  })");
  ASSERT_EQ(s.Routes.size(), 1u);
  const Route& r = s.Routes[0];
  EXPECT_EQ(r.Name, "一号");
  EXPECT_EQ(r.Mode, "直连");
  EXPECT_EQ(r.Entry, "e");
  EXPECT_EQ(r.Front, "f");
  EXPECT_EQ(r.Tunnel, "t");
  EXPECT_EQ(r.Exit, "x");
  EXPECT_EQ(r.Expected, "exp");
  EXPECT_EQ(r.Chain, (std::vector<std::string>{"a", "b"}));
  // A null combination stays as an empty list in its place, so the positions of the others do not
  // shift.
  EXPECT_EQ(r.Combos, (std::vector<std::vector<std::string>>{{"a"}, {}, {"b", "c"}}));
  ASSERT_EQ(s.Bindings.size(), 1u);
  EXPECT_EQ(s.Bindings[0].Kind, "name");
  EXPECT_EQ(s.Bindings[0].Process, "a.exe");
  EXPECT_EQ(s.Bindings[0].Route, "一号");
  EXPECT_TRUE(s.Capture);
  EXPECT_EQ(s.Scope, "all");
  EXPECT_EQ(s.Selected, "一号");
  EXPECT_TRUE(s.Single);
  // Compared as an optional, so that an explicit false is told apart from an absent switch.
  EXPECT_EQ(s.ExitGuard, std::optional<bool>(false));
  EXPECT_TRUE(s.Guarded);
  EXPECT_TRUE(s.FullTun());
  EXPECT_EQ(s.Nodes.size(), 1u);

  // Later members win, whatever their case; null leaves a text as it was and makes an
  // optional switch absent.
  Settings later = decode(R"({"tun_scope": "a", "TUN_SCOPE": "b", "tun_scope": null,
                              "exit_guard_enabled": true, "Exit_Guard_Enabled": null,
                              "routes": [{"name": "x"}], "Routes": [{"name": "y"}, {"name": "z"}]})");
  // The members arrive as "a", "b", null; the null changes nothing, so "b" remains.
  EXPECT_EQ(later.Scope, "b");
  EXPECT_FALSE(later.ExitGuard.has_value());
  // The second routes list replaces the first as a whole; merging would have given three.
  ASSERT_EQ(later.Routes.size(), 2u);
  EXPECT_EQ(later.Routes[0].Name, "y");

  // Case is ignored in member names, not in values, so "All" is not the full scope.
  EXPECT_FALSE(decode(R"({"app_capture": true, "tun_scope": "All"})").FullTun());
  EXPECT_FALSE(decode(R"({"app_capture": false, "tun_scope": "all"})").FullTun());
  // A null document decodes without error to default settings.
  EXPECT_FALSE(decode("null").ExitGuard.has_value());
}

TEST(DecodeSettings, NodeOptionsHoldNumbersAsDoublesAndResolveRepeatedKeys) {
  Settings s = decode(R"({"nodes": {
      "a": {"port": 443, "udp": true, "ws-opts": {"max-early-data": 2048}, "alpn": ["h2", 1], "port": 8443},
      "b": null,
      "a ": {"type": "ss"}}})");
  // Three names come in and two remain: "b" is null and therefore dropped, while "a " with its
  // trailing space is separate from "a".
  ASSERT_EQ(s.Nodes.size(), 2u);
  const NodeOptions& a = s.Nodes.at("a");
  // Five members were written, but port appears twice and is resolved to one.
  ASSERT_EQ(a.size(), 4u);
  // The later value, 8443, sits at the first port's position, so index 0 checks both the order and
  // the choice.
  EXPECT_EQ(a[0].key, "port");
  EXPECT_TRUE(a[0].value.is_double());
  EXPECT_EQ(a[0].value.as_double(), 8443.0);
  // The conversion to double must also reach numbers inside nested objects and, on the next line,
  // lists.
  EXPECT_TRUE(a.find("ws-opts")->get("max-early-data")->is_double());
  EXPECT_TRUE(a.find("alpn")->as_array()[1].is_double());
  EXPECT_FALSE(s.Nodes.contains("b"));
  // Node names are data and keep their exact text.
  EXPECT_TRUE(s.Nodes.contains("a "));
}

// Each row puts one wrong type at a different depth, from the root down to an element of a
// combination. The row with app_capture twice shows that a later valid member does not undo an
// earlier error.
TEST(DecodeSettings, WrongTypeFailsTheWholeDecoding) {
  const char* cases[] = {
      R"({"routes": {}})",
      R"({"routes": [{"name": 5}]})",
      R"({"routes": ["r"]})",
      R"({"routes": [{"chain": "a"}]})",
      R"({"routes": [{"combos": [["a", 1]]}]})",
      R"({"nodes": []})",
      R"({"nodes": {"n": []}})",
      R"({"bindings": [{"route": true}]})",
      R"({"app_capture": "yes"})",
      R"({"single_route": 1})",
      R"({"tun_scope": false})",
      R"({"exit_guard_enabled": 1})",
      R"({"smart_routing": []})",
      R"({"smart_routing": {"default": 5}})",
      R"({"smart_routing": {"ordinary_node": {}}})",
      R"({"smart_routing": {"rules": {}}})",
      R"({"app_capture": "x", "APP_CAPTURE": true})",
      R"([])",
      R"("settings")",
  };
  for (const char* c : cases) {
    auto s = DecodeSettings(std::string_view(c));
    ASSERT_FALSE(s.has_value()) << c;
    EXPECT_TRUE(s.error().message.starts_with("json: cannot unmarshal ")) << c << ": " << s.error().message;
  }
  // The place named is the inner field, not the routes list around it, and the JSON type is given
  // as a word.
  EXPECT_EQ(DecodeSettings(std::string_view(R"({"routes": [{"name": 5}]})")).error().message,
            "json: cannot unmarshal number into Route.name of type string");
  // Text that is not JSON at all carries the reader's message.
  auto broken = DecodeSettings(std::string_view("{\"routes\": [}"));
  ASSERT_FALSE(broken.has_value());
  // Checks only that a position is reported, without fixing the reader's full wording.
  EXPECT_NE(broken.error().message.find("line 1"), std::string::npos);
}

// A type error ends the decoding, but the faulty rules and ports here must still give a result,
// with the first rule problem held in invalid.
TEST(DecodeSmartSettings, PortsDefaultsAndDeferredRuleProblems) {
  struct PortCase {
    std::string_view member;
    int want;
  } ports[] = {{"", 0}, {"\"port\": null,", 0}, {"\"port\": \"abc\",", -1}, {"\"port\": 7900,", 7900},
               {"\"Port\": \"7901\",", 7901}, {"\"port\": 0,", -1}, {"\"port\": 7900, \"port\": null,", 0}};
  for (const PortCase& c : ports) {
    // Doubled braces are literal ones in fmt, so "{{{}" prints an opening brace and then the
    // member, which carries its own trailing comma.
    auto s = DecodeSmartSettings(fmt::format("{{{} \"enabled\": true}}", c.member));
    ASSERT_TRUE(s.has_value()) << c.member;
    EXPECT_EQ(s->Port, c.want) << c.member;
    // A port of -1 is not recorded as a problem in invalid, which covers categories and rules
    // only.
    EXPECT_FALSE(s->invalid.has_value());
  }

  auto s = DecodeSmartSettings(std::string_view(R"({
    "default": "r1", "ordinary_node": null,
    "rules": [
      {"kind": "DOMAIN", "value": "a.com", "target": "r1", "category": "claude"},
      "DOMAIN,b.com",
      {"kind": "IP-CIDR", "value": 10, "target": "DIRECT", "category": null},
      {"KIND": "DOMAIN", "value": 1.5, "target": true},
      {"kind": "DOMAIN", "value": "c.com", "target": "REJECT", "category": 7}
    ]})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Default, "r1");
  // The null ordinary_node leaves the optional absent, and that becomes an empty string.
  EXPECT_EQ(s->Ordinary, "");
  // Five entries were given; the bare string is skipped, so Rules[1] is the third entry of the
  // document.
  ASSERT_EQ(s->Rules.size(), 4u);
  EXPECT_EQ(s->Rules[0].Category, "claude");
  EXPECT_EQ(s->Rules[1].Value, "10");
  EXPECT_EQ(s->Rules[1].Category, "");
  EXPECT_EQ(s->Rules[2].Kind, "");  // rule members match exactly in lower case
  EXPECT_EQ(s->Rules[2].Value, "1.5");
  EXPECT_EQ(s->Rules[2].Target, "true");
  // The rule whose category is 7 is kept, with the category left empty.
  EXPECT_EQ(s->Rules[3].Category, "");
  ASSERT_TRUE(s->invalid.has_value());
  EXPECT_EQ(s->invalid->message, "分流规则引用的分类不存在。");

  // Inside the routing settings, a null smart block is the zero block.
  EXPECT_EQ(decode(R"({"smart_routing": null})").Smart.Port, 0);
}

TEST(DecodeCategories, ChecksShapeUniquenessAndSwitches) {
  // Full copies of the sentences: the constants in settings.cpp sit in an unnamed namespace and
  // cannot be used here, so a change of wording has to be made in both places.
  constexpr std::string_view kMalformed = "规则分类格式无效。";
  constexpr std::string_view kInvalid = "规则分类需要唯一的名称、标识和有效的开关状态。";
  struct Case {
    std::string_view categories;
    std::string_view error;  // empty: accepted
    std::size_t kept;
  } cases[] = {
      {R"([{"id": "a", "name": "A", "enabled": true}, {"id": "A", "name": "B", "enabled": false}])", "", 2},
      {R"([{"id": " a ", "name": " 名 ", "enabled": true}])", "", 1},
      {R"({"id": "a"})", kMalformed, 0},
      {R"([{"id": "a", "name": "A", "enabled": true}, "b"])", kMalformed, 0},
      {R"([{"id": "a", "name": "Mail", "enabled": true}, {"id": "b", "name": " mAIL ", "enabled": true}])", kInvalid, 0},
      {R"([{"id": "a", "name": "A", "enabled": true}, {"id": "a", "name": "B", "enabled": true}])", kInvalid, 0},
      {R"([{"id": "  ", "name": "A", "enabled": true}])", kInvalid, 0},
      {R"([{"id": "a", "name": "", "enabled": true}])", kInvalid, 0},
      {R"([{"id": "a", "name": "A", "enabled": 1}])", kInvalid, 0},
      {R"([{"id": 1, "name": "A", "enabled": true}])", kInvalid, 0},
      {R"([{"ID": "a", "name": "A", "enabled": true}])", kInvalid, 0},
      {"null", "", 0},
  };
  for (const Case& c : cases) {
    auto s = DecodeSmartSettings("{\"categories\": " + std::string(c.categories) + "}");
    ASSERT_TRUE(s.has_value()) << c.categories;
    // Rows that fail expect 0 kept even where their first category is valid, because one bad entry
    // drops the whole list.
    EXPECT_EQ(s->Categories.size(), c.kept) << c.categories;
    if (c.error.empty()) {
      EXPECT_FALSE(s->invalid.has_value()) << c.categories;
    } else {
      // ASSERT guards the dereference of the optional on the next line.
      ASSERT_TRUE(s->invalid.has_value()) << c.categories;
      EXPECT_EQ(s->invalid->message, c.error) << c.categories;
    }
  }
  auto kept = DecodeSmartSettings(std::string_view(R"({"categories": [{"id": " a ", "name": " 名 ", "enabled": true}]})"));
  // Spaces are trimmed for the checks only; what is stored is the text as given.
  EXPECT_EQ(kept->Categories[0].ID, " a ");
  EXPECT_EQ(kept->Categories[0].Name, " 名 ");
  EXPECT_TRUE(kept->Categories[0].Enabled);

  // The category error wins over a later rules error.
  auto both = DecodeSmartSettings(std::string_view(R"({"rules": ["x"], "categories": {}})"));
  // The rules come first in this document, yet decodeSmart checks categories before rules, so
  // their error takes the single slot.
  EXPECT_EQ(both->invalid->message, kMalformed);
}

TEST(Text, WritesEveryJsonValue) {
  struct Case {
    std::string_view json;
    std::string_view text;
  } cases[] = {
      {"7.0", "7"},         {"-3.0", "-3"},        {"1.5", "1.5"},           {"0.5", "0.5"},
      {"1e21", "1e+21"},    {"1.5e-7", "1.5e-07"}, {"1234567.5", "1.2345675e+06"}, {"123456.5", "123456.5"},
      {"0.0001", "0.0001"}, {"0.00001", "1e-05"},  {"10", "10"},            {"-10", "-10"},
      {"true", "true"},     {"false", "false"},    {"null", ""},            {"\"a b\"", "a b"},
  };
  for (const Case& c : cases) {
    // untyped turns 10 into a double first, so the integer rows also go through the double branch
    // of text().
    Value v = untyped(parse(c.json));
    EXPECT_EQ(text(&v), c.text) << c.json;
  }
  // Absent and top-level null both give an empty text; the nested null below is written as <nil>.
  EXPECT_EQ(text(nullptr), "");
  Value list = untyped(parse(R"([1, "a", {"k": null}])"));
  // One value covers all the bracketed forms: items parted by spaces, strings without quotes, and
  // an object inside a list.
  EXPECT_EQ(text(&list), "[1 a map[k:<nil>]]");
}

// The pair of rows with the same three characters shows that the limit counts code points and
// includes the limit itself. U+009F and U+00A0 mark the two sides of the upper control range.
TEST(Clean, LimitsCodePointsAndRefusesControlCharacters) {
  struct Case {
    std::string_view text;
    std::size_t limit;
    bool ok;
  } cases[] = {
      {"路线一", 3, true}, {"路线一", 2, false}, {"", 5, false},        {"a\tb", 5, false},
      {"a\x7f", 5, false}, {"a\u0085", 5, false}, {"a\u00a0b", 5, true}, {"a\u009f", 5, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.text, c.limit), c.ok) << c.text;
}

TEST(DecodeRuleAndBinding, OrdinaryRulesOutsideSmartRouting) {
  // KIND and Target are accepted here because DecodeRule folds member names, while rules in a
  // smart block need exact lower case.
  auto rule = DecodeRule(parse(R"({"KIND": "DOMAIN", "value": "a.com", "Target": "DIRECT"})"));
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->Kind, "DOMAIN");
  EXPECT_EQ(rule->Target, "DIRECT");
  // The number 1 as value fails here; a smart-routing rule would have taken it as the text "1".
  EXPECT_FALSE(DecodeRule(parse(R"({"value": 1})")).has_value());
  EXPECT_FALSE(DecodeBinding(parse(R"({"process": []})")).has_value());

  // Three members show that the empty category is left out entirely, not written as an empty
  // string.
  EXPECT_EQ(RuleJSON(Rule{"DOMAIN", "a.com", "DIRECT", ""}).as_object().size(), 3u);
  EXPECT_EQ(*RuleJSON(Rule{"DOMAIN", "a.com", "DIRECT", "mail"}).get("category"), Value("mail"));
}

}  // namespace
}  // namespace coreconfig
