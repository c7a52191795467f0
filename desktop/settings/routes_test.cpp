/*
 * Checks how route and binding lists are read into typed records and written back. Table cases
 * send JSON text through the list reader and compare the written text with an expected one, while
 * the other tests look at single fields to see which became typed, raw or absent. Together they
 * pin that input of an unexpected form survives a round trip instead of being dropped.
 */
#include "desktop/settings/routes.h"

#include <gtest/gtest.h>

#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::dump;
using test::parse;
using test::read_text;
using test::write_text;

struct WriteBack {
  const char* input;
  const char* output;  // null: written back exactly as read
};

// Known members come out in the order of RecordTraits and unknown ones follow. In the first case
// exit, name, note, port becomes name, port, exit, and then note, which Route does not know.
TEST(Routes, WrittenBackInRecordOrder) {
  const WriteBack cases[] = {
      {R"([{"exit": "e", "name": "n", "note": 1, "port": "7901"}])",
       R"([{"name": "n", "port": "7901", "exit": "e", "note": 1}])"},
      {R"([{"port": 7901}, {"port": 7901.0}, {"port": -5}, {"port": 70000}, {"port": true}, {"port": null}])", nullptr},
      {R"([{"chain": ["a", 1, null]}, {"chain": "a"}, {"exit_only": "yes"}, {"exit_only": false}])", nullptr},
      {R"([{"x": 1}, {}])", nullptr},
      {R"([{"_cloud_id": "c", "pools": ["", "g"], "chain": ["a", "b"], "expected": "1.2.3.4", "exit": "b",
           "tunnel": "t", "entry": "a", "front": "f", "port": 1, "mode": "自定义链路", "name": "r", "exit_only": true}])",
       R"([{"name": "r", "mode": "自定义链路", "port": 1, "front": "f", "entry": "a", "tunnel": "t", "exit": "b", )"
       R"("expected": "1.2.3.4", "chain": ["a", "b"], "pools": ["", "g"], "exit_only": true, "_cloud_id": "c"}])"},
      {R"([{"name": "r"}, "text", null, 3])", nullptr},
      {R"({"name": "r"})", nullptr},
      {R"("routes")", nullptr},
  };
  for (const WriteBack& c : cases) {
    auto f = route_list_from_value(parse(c.input));
    // The expected text is parsed and dumped too, so its own spacing cannot cause a mismatch.
    EXPECT_EQ(write_text(f), dump(parse(c.output ? c.output : c.input))) << c.input;
  }
}

TEST(Routes, WhatIsTypedAndWhatIsRaw) {
  auto f = route_list_from_value(parse(R"([{"port": 7901, "chain": ["a", 1, null], "exit_only": "x"}, "s", null, 3])"));
  ASSERT_TRUE(f.is_typed());
  const List<Route>& routes = *f.get();
  ASSERT_EQ(routes.size(), 4u);
  const Route& r = *routes[0].get();
  ASSERT_TRUE(r.port.is_typed());
  ASSERT_NE(r.port.get()->number(), nullptr);
  // The number keeps its kind: 7901 without a fraction is held as an unsigned 64-bit integer.
  EXPECT_EQ(r.port.get()->number()->held(), Number::Held(std::uint64_t{7901}));
  const List<std::string>& chain = *r.chain.get();
  EXPECT_TRUE(chain[0].is_typed());
  EXPECT_TRUE(chain[1].is_raw());
  EXPECT_TRUE(chain[2].is_raw());
  EXPECT_TRUE(r.exit_only.is_raw());
  EXPECT_TRUE(r.name.is_absent());
  // Element 0 is the typed route checked above; the text, the null and the number after it stay
  // raw without making the list raw.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(routes[i].is_raw());

  EXPECT_TRUE(route_list_from_value(parse(R"({"name": "r"})")).is_raw());
}

TEST(Routes, RepeatedKnownMemberInTextMakesTheElementRaw) {
  // The element holds the name once, at its first place, with its last value; its
  // neighbours stay typed, and a repeated extra member does not count.
  auto f = read_text<List<Route>>(R"([{"name": "a", "port": 1, "name": "b"}, {"name": "c", "x": 1, "x": 2}])");
  // One raw element leaves the list itself typed.
  ASSERT_TRUE(f.is_typed());
  const List<Route>& routes = *f.get();
  ASSERT_TRUE(routes[0].is_raw());
  EXPECT_EQ(dump(*routes[0].raw_value()), R"({"name": "b", "port": 1})");
  ASSERT_TRUE(routes[1].is_typed());
  EXPECT_EQ(dump(*routes[1].get()->extra.find("x")), "2");
}

TEST(Bindings, WrittenBackInRecordOrder) {
  const WriteBack cases[] = {
      {R"([{"route": "r", "kind": "name", "process": "a.exe", "name": "A"}])",
       R"([{"name": "A", "kind": "name", "process": "a.exe", "route": "r"}])"},
      {R"([{"route": 1, "Kind": "path", "extra": [1]}, "b", {}])", nullptr},
      {R"(7)", nullptr},
  };
  for (const WriteBack& c : cases) {
    auto f = binding_list_from_value(parse(c.input));
    EXPECT_EQ(write_text(f), dump(parse(c.output ? c.output : c.input))) << c.input;
  }
  // Route is set before name but written after it, and the unset kind and process are left out.
  Binding b;
  b.route.set("r");
  b.name.set("n");
  EXPECT_EQ(dump(binding_to_value(b)), R"({"name": "n", "route": "r"})");
}

}  // namespace
}  // namespace tarvel::settings
