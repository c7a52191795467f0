#include "desktop/settings/route_chains.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::parse;

const char* kNodes = R"({"X": {"_tarvel": {"group_id": "G"}}, "A": {}, "Y": {"_tarvel": {"group_id": "G"}},
    "Z": {"_tarvel": {"group_id": "G"}}, "W": {"_tarvel": {"group_id": "g"}}, "V": {"_tarvel": "G"}})";

json::Value doc_with(const char* route) {
  json::Value doc = parse(std::string(R"({"nodes": )") + kNodes + R"(, "routes": [)" + route + "]}");
  return doc;
}

TEST(RouteChains, Pools) {
  struct Case {
    const char* route;
    std::vector<std::string> pools;
  };
  const Case cases[] = {
      {R"({"mode": "自定义链路", "chain": ["a", "b", "c"]})", {"", "", ""}},
      {R"({"mode": "自定义链路", "chain": ["a", "b"], "pools": ["G", "H", "I"]})", {"G", "H"}},
      {R"({"mode": "自定义链路", "chain": ["a", "b", "c"], "pools": ["G"]})", {"G", "", ""}},
      {R"({"mode": "自定义链路", "chain": ["a", "b"], "pools": [1, "G"]})", {"", "G"}},
      {R"({"mode": "自定义链路", "chain": ["a"], "pools": "G"})", {""}},
      {R"({"mode": "自定义链路 ", "chain": ["a"], "pools": ["G"]})", {}},
      {R"({"mode": " 自定义链路", "chain": ["a"], "pools": ["G"]})", {}},
      {R"({"mode": "自定义链路", "chain": [], "pools": ["G"]})", {}},
      {R"({"mode": "自定义链路", "chain": "a", "pools": ["G"]})", {}},
      {R"({"chain": ["a"], "pools": ["G"]})", {}},
      {R"("route")", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(custom_chain_pools(parse(c.route)), c.pools) << c.route;
}

TEST(RouteChains, CandidatesAndCombos) {
  using C = std::optional<Combos>;
  struct Case {
    const char* route;
    std::optional<Candidates> candidates;
    C combos;
  };
  const Case cases[] = {
      {R"({"mode": "自定义链路", "chain": ["a", "b", "c"]})", std::nullopt, std::nullopt},
      {R"({"mode": "自定义链路", "chain": ["a", "b", "Y"], "pools": ["", "", "G"]})",
       Candidates{{"a"}, {"b"}, {"Y", "X", "Z"}},
       C{{{"a", "b", "Y"}, {"a", "b", "X"}, {"a", "b", "Z"}}}},
      {R"({"mode": "自定义链路", "chain": ["a", "Q"], "pools": ["", "G"]})", Candidates{{"a"}, {"X", "Y", "Z"}},
       C{{{"a", "X"}, {"a", "Y"}, {"a", "Z"}}}},
      {R"({"mode": "自定义链路", "chain": ["a", "b"], "pools": ["", "none"]})", Candidates{{"a"}, {}}, C{Combos{}}},
      {R"({"mode": "自定义链路", "chain": ["X", "Y"], "pools": ["G", "G"]})", Candidates{{"X", "Y", "Z"}, {"Y", "X", "Z"}},
       C{{{"X", "Y"}, {"X", "Z"}, {"Y", "X"}, {"Y", "Z"}, {"Z", "Y"}, {"Z", "X"}}}},
      // The no-repeat rule holds for fixed positions too; non-string hops count as "".
      {R"({"mode": "自定义链路", "chain": ["a", "a", "X"], "pools": ["", "", "G"]})", Candidates{{"a"}, {"a"}, {"X", "Y", "Z"}},
       C{Combos{}}},
      {R"({"mode": "自定义链路", "chain": [1, null, "X"], "pools": ["", "", "G"]})", Candidates{{""}, {""}, {"X", "Y", "Z"}},
       C{Combos{}}},
      {R"({"mode": "自定义链路", "chain": ["a", "X"], "pools": ["", "G", "g", "g"]})", Candidates{{"a"}, {"X", "Y", "Z"}},
       C{{{"a", "X"}, {"a", "Y"}, {"a", "Z"}}}},
  };
  for (const Case& c : cases) {
    json::Value doc = doc_with(c.route);
    const json::Value& route = doc.get("routes")->as_array()[0];
    EXPECT_EQ(route_chain_candidates(doc, route), c.candidates) << c.route;
    EXPECT_EQ(route_combos(doc, route), c.combos) << c.route;
  }
  // Without a nodes object every pool is empty.
  json::Value bare = parse(R"({"nodes": [1]})");
  EXPECT_EQ(route_combos(bare, parse(R"({"mode": "自定义链路", "chain": ["a"], "pools": ["G"]})")), C{Combos{}});
}

TEST(RouteChains, FormingStopsAtTheCap) {
  json::Object nodes;
  for (int i = 1; i <= 30; ++i) nodes.push_back(fmt::format("N{}", i), parse(R"({"_tarvel": {"group_id": "G"}})"));
  json::Value doc{json::Object{{"nodes", json::Value(nodes)}}};
  auto combos = route_combos(doc, parse(R"({"mode": "自定义链路", "chain": ["a", "b", "c"], "pools": ["G", "G", "G"]})"));
  ASSERT_TRUE(combos.has_value());
  ASSERT_EQ(combos->size(), kMaxCombos);
  for (std::size_t i = 0; i < combos->size(); ++i) {
    EXPECT_EQ((*combos)[i], (std::vector<std::string>{"N1", "N2", fmt::format("N{}", i + 3)}));
  }
}

TEST(RouteChains, AccountRouteName) {
  struct Case {
    const char* settings;
    const char* account;
  };
  const Case cases[] = {
      {R"({"routes": [{"name": "r", "expected": "1.2.3.4"}, {"name": "s", "expected": "5.6.7.8"}]})", "r"},
      {R"({"system_proxy_route": "s", "routes": [{"name": "r", "expected": "1"}, {"name": "s", "expected": "2"}]})", "s"},
      {R"({"system_proxy_route": "q", "routes": [{"name": "r", "expected": "1"}, {"name": "s", "expected": "2"}]})", "r"},
      {R"({"routes": [{"name": "r"}]})", ""},
      {R"({"routes": [{"name": "r", "expected": "1", "mode": "前置+VPN"}]})", ""},
      {R"({"routes": [{"expected": "1"}]})", "None"},
      {R"({"routes": [{"name": 5, "expected": "1"}]})", "5"},
      {R"({"routes": [{"name": "r", "exit": "n"}], "nodes": {"n": {"_tarvel": {"expected": "9.9.9.9"}}}})", "r"},
      {R"({"routes": [{"name": "r", "exit": "n"}], "nodes": {"n": {"_tarvel": {}}}})", ""},
      {R"({"routes": [{"name": "r", "mode": "自定义链路", "chain": ["m", "n"]}],
           "nodes": {"n": {"_tarvel": {"expected": "9"}}}})", "r"},
      // An exit drawn from a pool has no one expected address.
      {R"({"routes": [{"name": "r", "mode": "自定义链路", "chain": ["m", "n"], "pools": ["", "G"], "expected": "1"}]})", ""},
      {R"({"routes": []})", ""},
      {R"({"routes": ["x"]})", ""},
      {"[]", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(account_route_name(parse(c.settings)), c.account) << c.settings;
}

TEST(RouteEndpointName, OutletByMode) {
  struct Case {
    const char* route;
    std::size_t index;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"mode": "自定义链路", "chain": ["a", "b"], "pools": ["", "g"]})", 0, "tarvel-1-pick"},
      {R"({"mode": "自定义链路", "chain": ["a"], "pools": ["", "g"]})", 1, "tarvel-2-exit"},
      {R"({"mode": "自定义链路", "chain": [], "pools": ["g"]})", 0, "tarvel-1-exit"},
      {R"({"mode": "自定义链路", "chain": ["a"], "pools": [1]})", 0, "tarvel-1-exit"},
      {R"({"mode": "前置+VPN", "chain": ["a"], "pools": ["g"]})", 2, "tarvel-3-entry"},
      {R"({"mode": "直连"})", 9, "tarvel-10-exit"},
      {R"("not a route")", 0, "tarvel-1-exit"},
  };
  for (const auto& c : cases) EXPECT_EQ(route_endpoint_name(parse(c.route), c.index), c.expected) << c.route;
}

}  // namespace
}  // namespace tarvel::settings
