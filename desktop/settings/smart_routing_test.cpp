/*
 * Checks which smart-routing JSON becomes a typed record and which stays raw, and in what member
 * order both are written back. Inputs come either as text, where repeated members can still be
 * seen, or as parsed values.
 */
#include "desktop/settings/smart_routing.h"

#include <gtest/gtest.h>

#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::dump;
using test::parse;
using test::read_text;
using test::write_text;

// Both sides pass through dump, so spacing in the literals does not count but member order does.
TEST(SmartRoutingTest, WrittenBack) {
  struct Case {
    const char* input;
    const char* output;  // null: as read
  };
  // A value of the wrong type stays raw in its own member and the record around it is still
  // reordered: port "7890" comes back as a string, moved behind enabled, with the unknown x last.
  const Case cases[] = {
      {R"("on")", nullptr},
      {"7", nullptr},
      {"[]", nullptr},
      {"null", nullptr},
      {"{}", nullptr},
      {R"({"enabled": 1})", nullptr},
      {R"({"enabled": null})", nullptr},
      {R"({"rules": [], "enabled": true, "x": 1, "port": "7890"})", R"({"enabled": true, "port": "7890", "rules": [], "x": 1})"},
      {R"({"categories": [], "rules": [], "ordinary_node": "o", "fallback_configured": false, "default": "d",
           "port": 1.5, "enabled": false})",
       R"({"enabled": false, "port": 1.5, "default": "d", "fallback_configured": false, "ordinary_node": "o", )"
       R"("rules": [], "categories": []})"},
      {R"({"rules": [null, "s", {"kind": "DOMAIN"}]})", nullptr},
      {R"({"rules": [{"value": "a.com", "kind": "DOMAIN", "note": "n", "target": "t"}]})", nullptr},
      {R"({"rules": {"kind": "DOMAIN"}})", nullptr},
      {R"({"categories": [{"enabled": true, "id": "c", "x": 1, "name": "C"}, 5]})",
       R"({"categories": [{"id": "c", "name": "C", "enabled": true, "x": 1}, 5]})"},
      // From text: a repeated rule member counts once; a repeated known member of the
      // switch or of a category makes that record raw as a whole.
      {R"({"rules": [{"target": "a", "kind": "K", "target": "b"}]})", R"({"rules": [{"target": "b", "kind": "K"}]})"},
      {R"({"categories": [{"id": "a", "name": "n", "id": "b"}]})", R"({"categories": [{"id": "b", "name": "n"}]})"},
      {R"({"port": 1, "enabled": true, "port": 2})", R"({"port": 2, "enabled": true})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_text(read_text<SmartRouting>(c.input)), dump(parse(c.output ? c.output : c.input))) << c.input;
  }
}

TEST(SmartRoutingTest, RecordStates) {
  // The raw `enabled` and the two odd list entries leave the record, the list and the third rule
  // typed.
  Field<SmartRouting> f = smart_routing_from_value(parse(R"({"rules": [null, "s", {"kind": "K"}], "enabled": 1})"));
  ASSERT_TRUE(f.is_typed());
  EXPECT_TRUE(f.get()->enabled.is_raw());
  const List<RuleFields>& rules = *f.get()->rules.get();
  EXPECT_TRUE(rules[0].is_raw());
  EXPECT_TRUE(rules[1].is_raw());
  EXPECT_EQ(*rules[2].get()->kind.get(), "K");

  // A JSON null is kept as a raw value, not treated as an empty record.
  EXPECT_TRUE(smart_routing_from_value(parse("null")).is_raw());
  // Read from text, the repeated `enabled` turns the whole record raw.
  EXPECT_TRUE(read_text<SmartRouting>(R"({"enabled": true, "enabled": false})").is_raw());
  // In a list the repeat costs only the element that holds it; the list itself stays typed.
  EXPECT_TRUE(read_text<List<Category>>(R"([{"id": "a", "id": "b"}])").get()->at(0).is_raw());
  EXPECT_TRUE(rule_list_from_value(parse("{}")).is_raw());
  EXPECT_TRUE(category_list_from_value(parse(R"("x")")).is_raw());
}

TEST(SmartRoutingTest, RuleOrderAfterChanges) {
  Field<List<RuleFields>> rules = rule_list_from_value(parse(R"([{"target": "t", "note": 1, "kind": "K", "value": "v"}])"));
  RuleFields rule = *(*rules.get())[0].get();
  // This member was not in the input, so the ordered writer puts it after the four remembered
  // ones, while `note` keeps its second place although it is an extra.
  rule.category.set("claude");
  SmartRouting smart;
  smart.rules.set(List<RuleFields>{Element<RuleFields>(rule)});
  EXPECT_EQ(dump(smart_routing_to_value(smart)),
            R"({"rules": [{"target": "t", "note": 1, "kind": "K", "value": "v", "category": "claude"}]})");
  // The same rule in plain form: declared order, then `note`.
  EXPECT_EQ(dump(rule_to_value(rule)), R"({"kind": "K", "value": "v", "target": "t", "category": "claude", "note": 1})");
  // Fields that were never set are left out, not written as null.
  EXPECT_EQ(dump(smart_routing_to_value(SmartRouting{})), "{}");
}

}  // namespace
}  // namespace tarvel::settings
