/*
 * Checks that groups and preferences survive reading and writing. Each table case reads a text,
 * writes it back and compares the dump with that of the expected text, so spacing is no matter but
 * key order and number form are. Further checks look at which parts were read as typed and which
 * were kept raw, and at the error messages.
 */
#include "desktop/settings/resource_groups.h"

#include <gtest/gtest.h>

#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::dump;
using test::parse;
using test::read_text;
using test::write_text;

TEST(ResourceGroups, WrittenBack) {
  struct Case {
    const char* input;
    const char* output;  // null: as read
  };
  const Case cases[] = {
      {R"([{"x": 1, "role": "exit", "name": "N", "id": "g"}])", R"([{"id": "g", "name": "N", "role": "exit", "x": 1}])"},
      {R"([{"id": "g"}, {"id": "h", "role": null}])", nullptr},
      {R"([{"id": "g"}, "s", {"name": "a", "id": "i", "name": "b"}])", R"([{"id": "g"}, "s", {"name": "b", "id": "i"}])"},
  };
  for (const Case& c : cases) {
    // In the third case the string "s" is kept as it is, and the group with two names keeps the
    // last value at the first one's place, giving name before id.
    EXPECT_EQ(write_text(read_text<List<ResourceGroup>>(c.input)), dump(parse(c.output ? c.output : c.input)))
        << c.input;
  }
  auto groups = read_text<List<ResourceGroup>>(R"([{"id": "g"}, "s", {"name": "a", "name": "b"}])");
  EXPECT_TRUE(groups.get()->at(0).is_typed());
  EXPECT_TRUE(groups.get()->at(1).is_raw());
  // The repeated known key makes this element raw, though its shape is otherwise that of a group.
  EXPECT_TRUE(groups.get()->at(2).is_raw());
  EXPECT_EQ(resource_group_list_from_value(parse("{}")).error().message, "invalid type: map, expected a sequence");
  ResourceGroup g;
  // Set out of order and without a name: the output still puts id before role and leaves name out.
  g.role.set("entry");
  g.id.set("x");
  EXPECT_EQ(dump(resource_group_to_value(g)), R"({"id": "x", "role": "entry"})");
}

TEST(UiPreferencesTest, WrittenBack) {
  struct Case {
    const char* input;
    const char* output;  // null: as read
    // Whether the record as a whole was typed. A field of the wrong type leaves this true, as the
    // case with theme 3 shows; an array or a repeated known key makes it false.
    bool typed;
  };
  const Case cases[] = {
      {"{}", nullptr, true},
      {"[1]", nullptr, false},
      {R"({"first_run": true, "configuration_id": "c", "first_run_guide_dismissed": true, "sidebar_width": 240,
           "theme": "dark"})",
       R"({"theme": "dark", "sidebar_width": 240, "first_run_guide_dismissed": true, "configuration_id": "c", )"
       R"("first_run": true})",
       true},
      {R"({"sidebar_width": 240.0})", nullptr, true},
      {R"({"sidebar_width": -20, "theme": 3})", R"({"theme": 3, "sidebar_width": -20})", true},
      {R"({"sidebar_width": "240"})", nullptr, true},
      {R"({"theme": "a", "sidebar_width": 1, "theme": "b"})", R"({"theme": "b", "sidebar_width": 1})", false},
  };
  for (const Case& c : cases) {
    auto f = read_text<UiPreferences>(c.input);
    EXPECT_EQ(f.is_typed(), c.typed) << c.input;
    EXPECT_EQ(write_text(f), dump(parse(c.output ? c.output : c.input))) << c.input;
  }
  auto prefs = ui_preferences_from_value(parse(R"({"sidebar_width": 240.0, "theme": "any text"})"));
  ASSERT_TRUE(prefs.has_value());
  // The raw width sits beside a typed theme in one record, and the last check shows it written as
  // 240.0, not 240.
  EXPECT_TRUE(prefs->sidebar_width.is_raw());
  EXPECT_EQ(*prefs->theme.get(), "any text");
  EXPECT_EQ(ui_preferences_from_value(parse("[]")).error().message, "invalid type: sequence, expected struct UiPreferences");
  EXPECT_EQ(dump(json::Value(write_record(*prefs))), R"({"theme": "any text", "sidebar_width": 240.0})");
}

}  // namespace
}  // namespace tarvel::settings
