/*
 * Runs the configuration operations mostly from a command's JSON text to the encoded event, so
 * decoding, dispatch and encoding are tested together. The helpers parse a line, pass it through
 * configure and return the answer as text, which is compared with a literal or with an error event
 * encoded the same way. Rule and DNS tests use the real coreconfig code and catalog, while the
 * build tests put in fake builders to see what is handed over and what comes back. CheckRules and
 * Assemble are also called directly where the event would hide a detail.
 */
#include "probe/configure.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"
#include "probe/network.h"

namespace probe {
namespace {

// Loaded on first use and shared by the tests, which only read it.
const coreconfig::Catalog& catalog() {
  static const coreconfig::Catalog c = *coreconfig::LoadCatalog();
  return c;
}

// A line that does not decode marks the test as failed but does not stop it: an empty command is
// used in its place.
command parse(const std::string& line) {
  auto c = decodeCommand(line);
  EXPECT_TRUE(c) << line;
  return c.value_or(command{});
}

// encodeEvent ends its output with one extra character, dropped here so that expected texts can be
// written without it.
std::string answer(const std::string& line, const builder& build = coreconfig::Build) {
  std::string out = encodeEvent(configure(parse(line), catalog(), build));
  out.pop_back();
  return out;
}

std::string errorLine(const char* id, std::string_view detail) {
  std::string out = encodeEvent(event::error(id, detail));
  out.pop_back();
  return out;
}

// Target names are case-sensitive, so "direct" is refused where "DIRECT" passes, both in a rule
// and as the default. An empty default passes as well.
TEST(CheckRules, TargetsMustBeDirectOrRejectWithoutRoutes) {
  struct Case {
    const char* settings;
    std::string answer;
  } cases[] = {
      {R"({"rules":[{"kind":"DOMAIN","value":"a.com","target":"R1"}]})", errorLine("c", "分流规则引用的链路不存在：R1")},
      {R"({"rules":[{"kind":"DOMAIN","value":"a.com","target":"DIRECT"},)"
       R"({"kind":"IP-CIDR","value":"10.0.0.0/8","target":"REJECT"}]})",
       R"({"kind":"ok","id":"c"})"},
      {R"({"rules":[{"kind":"DOMAIN","value":"a.com","target":"direct"}]})",
       errorLine("c", "分流规则引用的链路不存在：direct")},
      {R"({"default":"direct"})", errorLine("c", "分流规则引用的链路不存在：direct")},
      {R"({"default":"R2","rules":[]})", errorLine("c", "分流规则引用的链路不存在：R2")},
      {R"({"default":"REJECT"})", R"({"kind":"ok","id":"c"})"},
      {R"({"default":""})", R"({"kind":"ok","id":"c"})"},
      {R"({"default":"R2","ordinary_node":"home"})", R"({"kind":"ok","id":"c"})"},
      // A rule's target still has to exist with an ordinary node.
      {R"({"ordinary_node":"home","rules":[{"kind":"DOMAIN","value":"a.com","target":"R1"}]})",
       errorLine("c", "分流规则引用的链路不存在：R1")},
      {R"({"rules":[{"kind":"DOMAIN","value":"a.com","target":"R1","category":"nope"}]})",
       errorLine("c", "分流规则引用的分类不存在。")},
      // Rules of a category that is switched off are not checked.
      {R"({"categories":[{"id":"mine","name":"Mine","enabled":false}],)"
       R"("rules":[{"kind":"DOMAIN","value":"a.com","target":"R1","category":"mine"}]})",
       R"({"kind":"ok","id":"c"})"},
      {"null", R"({"kind":"ok","id":"c"})"},
      {R"("rules")", errorLine("c", "分流规则格式无效。")},
      {R"({"rules":{}})", errorLine("c", "分流规则格式无效。")},
  };
  // Each settings text is spliced in as raw JSON, which lets null, a bare string and wrongly typed
  // members reach the decoder.
  for (const Case& c : cases) {
    EXPECT_EQ(answer(std::string(R"({"op":"check_rules","id":"c","settings":)") + c.settings + "}"), c.answer)
        << c.settings;
  }
  // Leaving settings out is refused, although an explicit null passed above.
  EXPECT_EQ(answer(R"({"op":"check_rules","id":"c"})"), errorLine("c", "分流规则格式无效。"));
}

// The expected error is taken from matcher itself, so the test holds whatever the wording is, and
// shows that CheckRules hands the error on unchanged.
TEST(CheckRules, PassesOnTheRuleCheckText) {
  auto smart = coreconfig::DecodeSmartSettings(R"({"rules":[{"kind":"GEOIP","value":"CN","target":"DIRECT"}]})");
  ASSERT_TRUE(smart);
  auto expected = coreconfig::matcher("GEOIP", "CN");
  ASSERT_FALSE(expected);
  auto checked = CheckRules(*smart, catalog());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), expected.error());
}

TEST(NodeDNS, BuildsTheBlockANodeNeeds) {
  // Returns the error text as a JSON string when the answer is not a config, so one comparison
  // covers both outcomes.
  auto config = [](const std::string& settings) -> json::Value {
    event e = configure(parse(R"({"op":"node_dns","id":"n","settings":)" + settings + "}"), catalog());
    if (e.kind != "config") return e.detail;
    return *e.config;
  };
  auto list = [](const std::vector<std::string>& items) {
    json::Array a;
    for (const auto& i : items) a.emplace_back(i);
    return json::Value(a);
  };
  EXPECT_EQ(config(R"({"server":"a.example.com","port":443})"), json::Value(json::Object{}));
  EXPECT_EQ(config("null"), json::Value(json::Object{}));
  EXPECT_EQ(config("[1]"), json::Value("节点 DNS 格式无效。"));
  EXPECT_EQ(config(R"("x")"), json::Value("节点 DNS 格式无效。"));

  // The policy key expected below is the server name in lower case without its final dot:
  // "A.Example.com." becomes "a.example.com".
  json::Value block = config(R"({"server":"A.Example.com.","x-tarvel-resolvers":["tls://1.1.1.1","https://9.9.9.9/dns-query"]})");
  // The bootstrap resolvers appear twice because proxy-server-nameserver is a copy of
  // default-nameserver. Member order does not matter, as Value equality ignores it.
  json::Object expected{
      {"proxy-server-nameserver-policy", json::Object{{"a.example.com", list({"tls://1.1.1.1", "https://9.9.9.9/dns-query"})}}},
      {"default-nameserver", list(bootstrap_resolvers())},
      {"enable", true},
      {"nameserver", list(general_resolvers())},
      {"proxy-server-nameserver", list(bootstrap_resolvers())},
  };
  EXPECT_EQ(block, json::Value(expected));
  event missing = configure(parse(R"({"op":"node_dns","id":"n"})"), catalog());
  EXPECT_EQ(missing.detail, "节点 DNS 格式无效。");
}

// validate starts as true and routes as 0, so the later checks for false and 1 can only pass if
// the fake builder was really called.
struct BuildCall {
  std::string device;
  bool validate = true;
  bool diagnostic = false;
  std::size_t routes = 0;
};

TEST(Build, DecodesTheSettingsAndAssemblesTheLayout) {
  BuildCall call;
  builder fake = [&](const coreconfig::Settings& s, std::string_view device, bool validate, bool diagnostic,
                     const coreconfig::Catalog&) -> coreconfig::Result<coreconfig::Layout> {
    // The whole record is overwritten on each call, so nothing from the first build is left when
    // the second is checked. device is copied because the view need not outlive the call.
    call = {std::string(device), validate, diagnostic, s.Routes.size()};
    coreconfig::Layout layout;
    layout.Config = json::Object{{"mode", "rule"}, {"rules", json::Array{"MATCH,DIRECT"}}, {"dns", json::Object{{"z", 1}, {"a", 2}}}};
    layout.Proxies.push_back(json::Object{{"name", "tarvel-1-exit"}, {"port", 443.0}});
    layout.Listeners.push_back(json::Object{{"name", "tarvel-1"}, {"port", 7890}});
    if (diagnostic) layout.Groups.push_back(json::Object{{"name", "tarvel-dns"}, {"proxies", json::Array{"tarvel-1-exit"}}});
    return layout;
  };
  std::string routes = R"({"routes":[{"name":"R1","mode":"VPN直连","exit":"n","port":7890}],"nodes":{"n":{"server":"a.com"}}})";
  // The encoder sorts members by name at each level, so dns given as z, a comes out as a, z, and
  // 443.0 is written as 443. With no groups in the layout there is no proxy-groups member at all.
  EXPECT_EQ(answer(R"({"op":"build","id":"b","device":"TarvelTun","settings":)" + routes + "}", fake),
            R"({"kind":"config","id":"b","config":{"dns":{"a":2,"z":1},"listeners":[{"name":"tarvel-1","port":7890}],)"
            R"("mode":"rule","proxies":[{"name":"tarvel-1-exit","port":443}],"rules":["MATCH,DIRECT"]}})");
  EXPECT_EQ(call.device, "TarvelTun");
  EXPECT_FALSE(call.validate);
  EXPECT_FALSE(call.diagnostic);
  EXPECT_EQ(call.routes, 1u);

  std::string diagnostic = answer(R"({"op":"build","id":"b","diagnostic":true,"settings":)" + routes + "}", fake);
  EXPECT_NE(diagnostic.find(R"("proxy-groups":[{"name":"tarvel-dns","proxies":["tarvel-1-exit"]}])"), std::string::npos);
  EXPECT_TRUE(call.diagnostic);
  // The second command names no device, which reaches the builder as an empty string.
  EXPECT_EQ(call.device, "");
}

// The counter shows where a failure arises: malformed settings must be refused before the builder
// runs, so it stays at 0. An empty object decodes, so the builder is called once and its own
// message becomes the answer.
TEST(Build, ReportsSettingsAndBuildFailures) {
  int calls = 0;
  builder failing = [&](const coreconfig::Settings&, std::string_view, bool, bool,
                        const coreconfig::Catalog&) -> coreconfig::Result<coreconfig::Layout> {
    ++calls;
    return std::unexpected(coreconfig::Error{"至少需要一条链路。"});
  };
  for (const char* settings : {"[1]", R"("x")", R"({"routes":{}})", R"({"nodes":[]})"}) {
    EXPECT_EQ(answer(std::string(R"({"op":"build","id":"b","settings":)") + settings + "}", failing),
              errorLine("b", "链路设置格式无效。"))
        << settings;
  }
  EXPECT_EQ(answer(R"({"op":"build","id":"b"})", failing), errorLine("b", "链路设置格式无效。"));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(answer(R"({"op":"build","id":"b","settings":{}})", failing), errorLine("b", "至少需要一条链路。"));
  EXPECT_EQ(calls, 1);
}

// Config already has a proxies entry, which the result must replace while the layout keeps "stale"
// and its two members. Empty listeners still appear as an empty array, and proxy-groups is left
// out.
TEST(Assemble, LeavesTheLayoutUnchanged) {
  coreconfig::Layout layout;
  layout.Config = json::Object{{"mode", "rule"}, {"proxies", "stale"}};
  layout.Proxies.push_back(json::Object{{"name", "p"}});
  json::Object config = Assemble(layout);
  EXPECT_EQ(json::Value(config), json::Value(json::Object{{"mode", "rule"},
                                                          {"proxies", json::Array{json::Object{{"name", "p"}}}},
                                                          {"listeners", json::Array{}}}));
  EXPECT_EQ(*layout.Config.find("proxies"), json::Value("stale"));
  EXPECT_EQ(layout.Config.size(), 2u);
}

}  // namespace
}  // namespace probe
