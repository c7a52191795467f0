#include "desktop/import/proxy_clone.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json/compact.h"
#include "common/json/reader.h"

namespace tarvel::imports {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse_json_text(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}
std::string compact(const json::Value* value) { return value != nullptr ? json::compact_json(*value, {}) : "absent"; }

const json::Object kNodes = parse(R"({"a": {"name": "a", "type": "socks5", "server": "1.1.1.1", "port": 1, "dialer-proxy": "x"},
                                       "b": {"name": "b", "type": "socks5", "server": "2.2.2.2", "port": 2}})")
                                .as_object();

json::Value traced(std::string_view host, std::string_view rule, std::string_view payload, std::string_view path,
                   std::string_view chain = R"(["G"])") {
  return parse(fmt::format(R"({{"host": {}, "clash": {{"chain": {}, "path": {}, "rule": "{}", "payload": "{}"}}}})", host,
                           chain, path, rule, payload));
}

TEST(ProxyClone, RebuildsChainsRulesBindingsAndTheDefault) {
  json::Array results{traced(R"("a.example")", "DomainSuffix", "example", R"(["a", "b"])"),
                      traced(R"("b.example")", "DomainSuffix", "example", R"(["a", "b"])"),
                      traced(R"("www.x.test")", "GeoIP", "CN", R"(["a", "b"])"),
                      traced(R"("www.")", "GeoIP", "CN", R"(["b"])"),
                      traced(R"("d.test")", "Domain", "d.test", "[]"),
                      traced(R"("lost.test")", "Domain", "lost.test", R"(["missing"])"),
                      parse(R"({"host": "off.test", "clash": {}})"), json::Value(3)};
  json::Value analysis = parse(R"({"match": "G", "match_path": ["a", "b"], "process_rules": [
      {"type": "ProcessName", "payload": "Chrome.exe", "target": "P", "path": ["b"]},
      {"type": "ProcessName", "payload": "chrome.exe", "target": "P", "path": ["a"]},
      {"type": "ProcessName", "payload": "direct.exe", "target": "DIRECT", "path": []},
      {"type": "ProcessPath", "payload": "/x/y", "target": "P", "path": ["b"]}]})");
  auto document = clone_proxy_software_rules("Clash Verge", analysis, json::Value(results), kNodes, false);
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(compact(document->get("source")), R"("Clash Verge")");
  EXPECT_EQ(compact(document->get("routes")),
            R"([{"name":"G · b","mode":"自定义链路","chain":["a","b"],"entry":"a","exit":"b","port":7901},)"
            R"j({"name":"G · b (2)","mode":"自定义链路","chain":["b"],"entry":"b","exit":"b","port":7902},)j"
            R"({"name":"P · a","mode":"自定义链路","chain":["a"],"entry":"a","exit":"a","port":7903}])");
  EXPECT_EQ(compact(document->get("smart-routing")),
            R"({"enabled":true,"port":7900,"default":"G · b","rules":[)"
            R"({"kind":"DOMAIN-SUFFIX","value":"example","target":"G · b"},)"
            R"({"kind":"DOMAIN-SUFFIX","value":"x.test","target":"G · b"},)"
            R"j({"kind":"DOMAIN-SUFFIX","value":"","target":"G · b (2)"},)j"
            R"({"kind":"DOMAIN","value":"d.test","target":"DIRECT"}]})");
  // A repeated chain shares its route; the second Chrome rule still made its route first.
  EXPECT_EQ(compact(document->get("bindings")),
            R"j([{"name":"Chrome.exe","process":"Chrome.exe","kind":"name","route":"G · b (2)"}])j");
  EXPECT_EQ(compact(document->get("x-skipped")), R"(["lost.test"])");
  // The nodes lose their dialer and, without secrets, nothing else that is not there.
  const json::Value* proxies = document->get("proxies");
  ASSERT_NE(proxies, nullptr);
  EXPECT_EQ(proxies->as_array().size(), 2u);
  EXPECT_EQ(proxies->as_array()[0].get("dialer-proxy"), nullptr);
}

// A host or a chain head that is itself a list is written as str() writes it, non-ASCII as is.
TEST(ProxyClone, NamesThatAreListsKeepTheirCharacters) {
  json::Array results{traced(R"(["é"])", "GeoIP", "CN", R"(["b"])", R"([["é"]])")};
  auto document = clone_proxy_software_rules("c", json::Value(), json::Value(results), kNodes, false);
  ASSERT_TRUE(document) << document.error().message;
  const json::Value& rule = document->get("smart-routing")->get("rules")->as_array().at(0);
  EXPECT_EQ(rule.get("value")->as_string(), R"(["é"])");
  EXPECT_EQ(rule.get("target")->as_string(), R"(["é"] · b)");
}

TEST(ProxyClone, FallsBackToRejectAndRefusesWhenNothingCanBeRebuilt) {
  json::Array one{traced(R"("a.test")", "Domain", "a.test", R"(["a"])")};
  auto document = clone_proxy_software_rules("", parse(R"({"match": "G", "match_path": ["missing"]})"),
                                             json::Value(one), kNodes, true);
  ASSERT_TRUE(document);
  EXPECT_EQ(compact(document->get("smart-routing")->get("default")), R"("REJECT")");
  EXPECT_EQ(document->get("x-skipped"), nullptr);

  const struct {
    std::string analysis;
    std::string results;
  } nothing[] = {
      {R"({"match": "DIRECT", "match_path": []})", R"([{"host": "a", "clash": {"path": [], "rule": "Match"}}])"},
      {"[]", "{}"},
      {R"({"process_rules": [{"type": "ProcessName", "payload": "x", "path": ["missing"]}]})", "null"},
  };
  for (const auto& c : nothing) {
    auto refused = clone_proxy_software_rules("c", parse(c.analysis), parse(c.results), kNodes, true);
    ASSERT_FALSE(refused) << c.analysis;
    EXPECT_EQ(refused.error().message, kNothingToClone);
  }
}

}  // namespace
}  // namespace tarvel::imports
