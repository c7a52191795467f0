#include "desktop/import/subscription_content.h"

#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/text/base64.h"
#include "desktop/import/clash_yaml.h"

namespace tarvel::imports {
namespace {

constexpr std::string_view kSs = "ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388";

// "names... / unsupported" of a success, or the message.
std::string outcome(std::string_view body) {
  auto parsed = parse_subscription_content(body);
  if (!parsed) return parsed.error();
  std::string out;
  for (const auto& member : parsed->nodes) out += member.key + ", ";
  return out + "/ " + std::to_string(parsed->unsupported);
}

TEST(ParseSubscriptionContent, ShapesInTheirOrder) {
  const std::string ss(kSs);
  struct Case {
    std::string body;
    std::string outcome;
  };
  const Case cases[] = {
      // Lines: web addresses ignored, unknown link schemes counted, clashing names numbered.
      {ss + "#N\nhttps://example.com/x\n" + ss + "#N\ntuic://a@h:1\n" + ss + "#N\n" + ss + "#N (2)\r\n",
       "N, N (2), N (3), N (2) (2), / 1"},
      {"\xEF\xBB\xBF" + ss + "#A\n\xe2\x80\xa8" + ss + "#B", "A, B, / 0"},
      // Upper-case and full-case-mapped schemes are still proxy links.
      {"TUIC://x\nHysteria://x\nNAIVE+HTTPS://x\nwireguard://x", std::string("订阅中的 4 个节点都无法安全转换（协议或传输方式暂不支持）。"
                                                                    "请尝试服务商提供的 Clash / Mihomo 格式订阅。")},
      {text::base64_encode(ss + "#A\n" + ss + "#B\n"), "A, B, / 0"},
      {"not base64 at all!", std::string(kContentNoNodes)},
      {" \n\t ", std::string(kContentNoNodes)},
      {"", std::string(kContentNoNodes)},
      {"\n  <?xml version='1.0'?><a/>", std::string(kContentIsWebPage)},
      {"<b: 1", std::string(kContentIsWebPage)},
      {"\xff\xfe", std::string(kContentNotUtf8)},
      {"\xEF\xBB\xBF\xEF\xBB\xBF", std::string(kContentNoNodes)},
      // YAML: a proxies list goes to the Clash reader even when empty; other shapes fall through.
      {"proxies:\n  - {name: Y, type: ss, server: y, port: 1}\n", "Y, / 0"},
      {"proxies: []\nproxy-providers: {p: {}}\n", std::string(kNoImportableNodes)},
      {"proxies: {a: 1}\nother: " + ss + "#Z\n", std::string(kContentNoNodes)},
      {"proxies: text\n", std::string(kContentNoNodes)},
      {"proxy-providers:\n  p: {type: http}\n", std::string(kContentOnlyProviders)},
      {"proxy-providers: []\n", std::string(kContentNoNodes)},
      {"proxy-providers: 0\n", std::string(kContentNoNodes)},
      // Not YAML (a tab and an unclosed flow), still lines.
      {"{ " + ss + "#Q\n\t" + ss + "#R\n", "R, / 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.outcome) << c.body;
}

TEST(ParseSubscriptionContent, OnlyTheReadersLimitsStopTheYamlStep) {
  // Aliases that expand past the reader's budget: its own message comes back unchanged.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char name = 'b'; name <= 'p'; ++name) {
    bomb += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = name;
  }
  auto parsed = parse_subscription_content(bomb);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "YAML 展开后的内容过大。");
}

TEST(ParseSubscriptionContent, ManyLinksOfOneName) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += std::string(kSs) + "#same\n";
  auto parsed = parse_subscription_content(body);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->nodes.size(), 3000U);
  EXPECT_EQ(parsed->nodes[2999].key, "same (3000)");
}

json::Value json_of(std::string_view text) { return *json::parse_json_text(text); }

std::string dumps(const json::Value& v) {
  json::PyJsonOptions options;
  options.ensure_ascii = false;
  return json::py_json_dumps(v, options);
}

TEST(ImportClashYaml, EntriesSkippedNamesAndResolverHints) {
  std::string many;
  for (int i = 0; i < 20; ++i) many += (i ? ", \"r" : "\"r") + std::to_string(i) + "\"";
  std::string root = R"({"dns": {"proxy-server-nameserver-policy": {"A.b.c.": "first", "*.b.c": ["star"], "x.example": [)" +
                     many + R"(], "long.example": [")" + std::string(2049, 'x') + R"(", 7, "ok"]},
      "nameserver-policy": {"+.b.c": ["plus"], "none.example": []}, "proxy-server-nameserver": "8.8.8.8"},
    "proxies": [
      {"name": " a ", "type": "ss", "server": "a.B.c..", "port": 1, "_tarvel": {"x": 1}, "x-tarvel-resolvers": ["old"]},
      {"name": "s", "type": "ss", "server": "s.b.c", "port": 1},
      {"name": "deep", "type": "ss", "server": "x.s.b.c", "port": 1},
      {"name": "many", "type": "ss", "server": "x.example", "port": 1},
      {"name": "long", "type": "ss", "server": "long.example", "port": 1},
      {"name": "none", "type": "ss", "server": "none.example", "port": 1},
      {"name": "v4", "type": "ss", "server": "10.0.0.1", "port": 1},
      {"name": "v6", "type": "ss", "server": "2001:db8::1", "port": 1},
      {"name": "bracketed", "type": "ss", "server": "[::1]", "port": 1},
      {"name": "other", "type": "ss", "server": "other.example", "port": 1},
      {"name": "s", "type": "vmess", "server": "s2.b.c", "port": 2},
      {"name": "   ", "type": "ss", "server": "s", "port": 1},
      {"name": 5, "type": "ss", "server": "s", "port": 1},
      {"name": "p0", "type": "ss", "server": "s", "port": 0},
      {"name": "t", "server": "s", "port": 1},
      "text"
    ]})";
  auto parsed = import_clash_yaml(json_of(root));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->unsupported, 5U);
  std::string r16;
  for (int i = 0; i < 16; ++i) r16 += (i ? ", \"r" : "\"r") + std::to_string(i) + "\"";
  EXPECT_EQ(dumps(json::Value(parsed->nodes)),
            R"({" a ": {"type": "ss", "server": "a.B.c..", "port": 1, "x-tarvel-resolvers": ["first"]}, )"
            R"("s": {"type": "vmess", "server": "s2.b.c", "port": 2, "x-tarvel-resolvers": ["star"]}, )"
            R"("deep": {"type": "ss", "server": "x.s.b.c", "port": 1, "x-tarvel-resolvers": ["plus"]}, )"
            R"("many": {"type": "ss", "server": "x.example", "port": 1, "x-tarvel-resolvers": [)" + r16 + R"(]}, )"
            R"("long": {"type": "ss", "server": "long.example", "port": 1, "x-tarvel-resolvers": ["ok"]}, )"
            R"("none": {"type": "ss", "server": "none.example", "port": 1}, )"
            R"("v4": {"type": "ss", "server": "10.0.0.1", "port": 1}, )"
            R"("v6": {"type": "ss", "server": "2001:db8::1", "port": 1}, )"
            R"("bracketed": {"type": "ss", "server": "[::1]", "port": 1, "x-tarvel-resolvers": ["8.8.8.8"]}, )"
            R"("other": {"type": "ss", "server": "other.example", "port": 1, "x-tarvel-resolvers": ["8.8.8.8"]}})");
}

TEST(ImportClashYaml, Refusals) {
  for (std::string_view root : {R"([])", R"({"proxies": {}})", R"({"proxy": []})", R"(null)"}) {
    auto parsed = import_clash_yaml(json_of(root));
    ASSERT_FALSE(parsed.has_value()) << root;
    EXPECT_EQ(parsed.error(), settings::AppError::refused(std::string(kNoProxiesList))) << root;
  }
  auto empty = import_clash_yaml(json_of(R"({"proxies": [], "dns": 5})"));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), settings::AppError::refused(std::string(kNoImportableNodes)));
}

}  // namespace
}  // namespace tarvel::imports
