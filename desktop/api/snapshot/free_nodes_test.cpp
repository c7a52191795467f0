/*
 * Runs the name check and the source lookup over small case tables. Lookup answers are compared as
 * printed JSON, so the order of the nodes counts too.
 */
#include "desktop/api/snapshot/free_nodes.h"

#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"

namespace tarvel::api {
namespace {

json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

TEST(IsFreeNode, WordsAndMarks) {
  struct Case {
    const char* name;
    bool free;
  };
  // "freefree" fails because each half touches a letter of the other, while "free-freedom" passes
  // on its first word. The last literal is split so that the f is not read as a further hex digit
  // of \xff.
  const Case cases[] = {
      {"香港 Free 01", true}, {"FREE-JP", true},  {"hk_free", true},   {"Ｆｒｅｅ", true},
      {"限时免費", true},     {"免费HK", true},   {"free-freedom", true}, {"free", true},
      {"日本2free", true},    {"freedom", false}, {"Carefree", false}, {"FreeX", false},
      {"freefree", false},    {"", false},        {"fre e", false},    {"\xff""free", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_free_node(c.name), c.free) << c.name;
}

TEST(ResolveSourceNodes, OwnNodesSubscriptionsAndMisses) {
  json::Value settings = parse(R"({
    "nodes": {"own1": {}, "sub-a": {}, "own2": {}, "sub-b": {}},
    "subscriptions": [
      "not a subscription",
      {"id": "s1", "nodes": {"A 香港": "sub-a", "B 日本": "sub-b", "odd": 3}, "retained_nodes": ["sub-b"]},
      {"id": 7, "nodes": "none"}
    ]})");
  struct Case {
    const char* source;
    const char* answer;
  };
  // "none" stands for nullopt. Source 7 does match an id, but that subscription's nodes are a
  // string. "sub-b" appears in no answer: it is listed, so not an own node, and also retained.
  const Case cases[] = {
      {R"("")", R"({"own1": "own1", "own2": "own2"})"},
      {R"("s1")", R"({"A 香港": "sub-a", "odd": 3})"},
      {R"("gone")", "none"},
      {R"(7)", "none"},
      {R"("7")", "none"},
  };
  for (const auto& c : cases) {
    auto answer = resolve_source_nodes(settings, parse(c.source));
    EXPECT_EQ(answer ? json::py_json_dumps(*answer, {}) : "none", c.answer) << c.source;
  }
  EXPECT_FALSE(resolve_source_nodes(parse(R"({"nodes": []})"), json::Value("")));
}

}  // namespace
}  // namespace tarvel::api
