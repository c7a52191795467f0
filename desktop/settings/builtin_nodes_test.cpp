#include "desktop/settings/builtin_nodes.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/settings/test_support.h"
#include "tarvel/build_values.h"

namespace tarvel::settings {
namespace {

using test::dump;
using test::parse;

const std::string kHost = build_values::sample_node_host;
const std::string kPassword = build_values::sample_node_password;

// The built-in node's one-line text, with a marker text when given.
std::string builtin(std::string_view marker = "") {
  std::string text = R"({"type": "ss", "server": ")" + kHost + R"(", "port": 46472, "cipher": "chacha20-ietf-poly1305", )"
                     R"("password": ")" + kPassword + "\"";
  if (!marker.empty()) text += ", \"_tarvel\": " + std::string(marker);
  return text + "}";
}

// A copy of the sample server under another name, with the given port text.
std::string sample(std::string_view port, std::string_view extra = "") {
  return R"({"type": "ss", "server": ")" + kHost + R"(", "port": )" + std::string(port) + std::string(extra) + "}";
}

std::string text_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string repaired(const std::string& text, bool expect_changed) {
  json::Value doc = parse(text);
  EXPECT_EQ(update_builtin_nodes(doc), expect_changed) << text;
  return dump(doc);
}

TEST(BuiltinNodes, DocumentsWithoutANodesObjectAreLeftAlone) {
  for (const char* text : {R"({"routes": []})", R"({"nodes": []})", R"({"nodes": "x"})", R"([1])", R"(null)"}) {
    EXPECT_EQ(repaired(text, false), dump(parse(text)));
  }
}

TEST(BuiltinNodes, TheNodeIsAddedOrRewrittenInItsPlace) {
  const std::string y = "\"隧道Y\": ";
  const struct {
    std::string nodes;
    std::string expected;
    bool changed;
  } cases[] = {
      {"{}", "{" + y + builtin() + "}", true},
      // Already the built-in node, in another member order: nothing to save.
      {R"({"a": 1, "隧道Y": {"password": ")" + kPassword + R"(", "cipher": "chacha20-ietf-poly1305", "port": 46472, )"
           R"("server": ")" + kHost + R"(", "type": "ss"}})",
       R"({"a": 1, )" + y + builtin() + "}", false},
      // Edited: reset in its place, the marker kept, other members dropped.
      {R"({"a": 1, "隧道Y": {"type": "ss", "server": "edited.example", "port": 1, "password": "zzzzzz", )"
           R"("_tarvel": {"roles": ["exit"]}, "udp": true, "cipher": "x"}, "b": 2})",
       R"({"a": 1, )" + y + builtin(R"({"roles": ["exit"]})") + R"(, "b": 2})", true},
      // A null marker is a marker too.
      {R"({"隧道Y": {"_tarvel": null}})", "{" + y + builtin("null") + "}", true},
      // Not an object: replaced, with the marker of the first legacy copy that has one.
      {R"({"隧道Y": "text", "old1": )" + sample("46472") + R"(, "old2": )" + sample("46472", R"(, "_tarvel": 2)") +
           R"(, "old3": )" + sample("46472", R"(, "_tarvel": 3)") + "}",
       "{" + y + builtin("2") + "}", true},
  };
  for (const auto& c : cases) {
    std::string doc = R"({"nodes": )" + c.nodes + "}";
    EXPECT_EQ(repaired(doc, c.changed), R"({"nodes": )" + c.expected + "}") << c.nodes;
  }
}

TEST(BuiltinNodes, LegacyCopiesOfTheSampleServer) {
  const struct {
    std::string node;
    bool legacy;
  } cases[] = {
      {sample("46472"), true},
      {sample("\"46472\""), true},
      {sample("\" +046472 \""), true},
      {sample("\"\\u3000\\t46472\\n\""), true},
      {sample("\"0000000000000000000000046472\""), true},
      {R"({"type": "ss", "server": " )" + text_upper(kHost) + R"( ", "port": 46472})", true},
      {sample("46472.0"), false},
      {sample("-46472"), false},
      {sample("\"-46472\""), false},
      {sample("\"+\""), false},
      {sample("\"++46472\""), false},
      {sample("\"+ 46472\""), false},
      {sample("\"4 6472\""), false},
      {sample("\"18446744073709598088\""), false},  // 46472 modulo 2^64: needs more than 64 bits
      {sample("46473"), false},
      {R"({"type": "SS", "server": ")" + kHost + R"(", "port": 46472})", false},
      {R"({"type": " ss", "server": ")" + kHost + R"(", "port": 46472})", false},
      {R"({"server": ")" + kHost + R"(", "port": 46472})", false},
      {R"({"type": "ss", "server": "x)" + kHost + R"(", "port": 46472})", false},
      {R"({"type": "ss", "server": [")" + kHost + R"("], "port": 46472})", false},
      {R"("a text")", false},
  };
  for (const auto& c : cases) {
    json::Value doc = parse(R"({"nodes": {"old": )" + c.node + R"(}, "routes": [{"entry": "old"}]})");
    update_builtin_nodes(doc);
    EXPECT_EQ(doc.get("nodes")->get("old") == nullptr, c.legacy) << c.node;
    EXPECT_EQ(*doc.get("routes")->as_array()[0].get("entry"), json::Value(c.legacy ? "隧道Y" : "old")) << c.node;
  }
}

TEST(BuiltinNodes, NodesThatASubscriptionOwnsStay) {
  json::Value doc = parse(R"({"subscriptions": [{"nodes": {"k": "old"}}, "x", {"nodes": ["other"]}],
                              "nodes": {"old": )" + sample("46472") + R"(, "other": )" + sample("46472") + "}}");
  EXPECT_TRUE(update_builtin_nodes(doc));
  EXPECT_NE(doc.get("nodes")->get("old"), nullptr);
  EXPECT_EQ(doc.get("nodes")->get("other"), nullptr);
}

TEST(BuiltinNodes, ReferencesToRemovedNodesPointAtTheBuiltinNode) {
  json::Value doc = parse(R"({
    "nodes": {"keep": {"type": "ss"}, "old": )" + sample("\" +046472 \"") + R"(, "older": )" + sample("46472") + R"(},
    "routes": [
      {"front": "old", "entry": "old", "tunnel": "older", "exit": "keep", "chain": ["old", "x", "old", 5],
       "pools": ["old"]},
      "not a route", {"chain": "old"}
    ],
    "smart_routing": {"ordinary_node": "older", "rules": [{"target": "old"}]},
    "bindings": [{"route": "old"}],
    "network_profiles": [
      {"id": "p", "config": {"routes": [{"exit": "old"}], "smart_routing": {"ordinary_node": "old"}}},
      {"id": "no config"}, {"config": "old"}
    ],
    "cloud_devices": [{"node": "older"}, {"node": "keep"}, "old"]
  })");
  EXPECT_TRUE(update_builtin_nodes(doc));
  EXPECT_EQ(dump(*doc.get("routes")), R"([{"front": "隧道Y", "entry": "隧道Y", "tunnel": "隧道Y", "exit": "keep", )"
                                      R"("chain": ["隧道Y", "x", "隧道Y", 5], "pools": ["old"]}, "not a route", )"
                                      R"({"chain": "old"}])");
  EXPECT_EQ(dump(*doc.get("smart_routing")), R"({"ordinary_node": "隧道Y", "rules": [{"target": "old"}]})");
  EXPECT_EQ(dump(*doc.get("bindings")), R"([{"route": "old"}])");
  EXPECT_EQ(dump(*doc.get("network_profiles")),
            R"([{"id": "p", "config": {"routes": [{"exit": "隧道Y"}], "smart_routing": {"ordinary_node": "隧道Y"}}}, )"
            R"({"id": "no config"}, {"config": "old"}])");
  EXPECT_EQ(dump(*doc.get("cloud_devices")), R"([{"node": "隧道Y"}, {"node": "keep"}, "old"])");
  EXPECT_EQ(dump(*doc.get("nodes")), R"({"keep": {"type": "ss"}, "隧道Y": )" + builtin() + "}");
}

TEST(BuiltinNodes, WithoutLegacyCopiesNoReferenceChanges) {
  json::Value doc = parse(R"({"nodes": {"隧道Y": )" + builtin() + R"(}, "routes": [{"entry": "gone"}]})");
  EXPECT_FALSE(update_builtin_nodes(doc));
  EXPECT_EQ(*doc.get("routes")->as_array()[0].get("entry"), json::Value("gone"));
}

}  // namespace
}  // namespace tarvel::settings
