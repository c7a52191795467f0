/*
 * Checks two different treatments of the same members. valid_ui_preference is the strict filter,
 * while ui_preferences_from_value followed by write_record must carry values through even when
 * that filter would refuse them, such as a width of 9999. Inputs are JSON text, so that the
 * spelling of a number reaches the code under test.
 */
#include "desktop/settings/ui_preferences.h"

#include <gtest/gtest.h>

#include "desktop/settings/resource_groups.h"
#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::dump;
using test::parse;

// The widths sit on both sides of each bound: 167 and 168, 320 and 321. The largest unsigned
// 64-bit number is there because it does not fit a signed one and would turn into -1 if cast.
TEST(ValidUiPreference, OnlyTheThreeMembersWithinTheirBounds) {
  const struct {
    const char* name;
    const char* value;
    bool valid;
  } cases[] = {
      {"theme", R"("dark")", true},      {"theme", R"("pink")", true},       {"theme", R"("light")", true},
      {"theme", R"("system")", true},    {"theme", R"("claude")", true},     {"theme", R"("DARK")", false},
      {"theme", R"("System")", false},   {"theme", R"(" dark")", false},     {"theme", R"("blue")", false},
      {"theme", R"("")", false},         {"theme", "null", false},           {"theme", R"(["dark"])", false},
      {"sidebar_width", "168", true},    {"sidebar_width", "320", true},     {"sidebar_width", "240", true},
      {"sidebar_width", "167", false},   {"sidebar_width", "321", false},    {"sidebar_width", "-5", false},
      {"sidebar_width", "200.0", false}, {"sidebar_width", "2e2", false},    {"sidebar_width", R"("200")", false},
      {"sidebar_width", "null", false},  {"sidebar_width", "18446744073709551615", false},
      {"first_run_guide_dismissed", "true", true},   {"first_run_guide_dismissed", "false", true},
      {"first_run_guide_dismissed", R"("true")", false}, {"first_run_guide_dismissed", "1", false},
      {"first_run_guide_dismissed", "null", false},
      {"configuration_id", R"("0b4d1c9e-6f2a-4c3b-9d8e-7a6b5c4d3e2f")", false},
      {"Theme", R"("dark")", false},     {"other", "true", false},           {"", "1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_ui_preference(c.name, parse(c.value)), c.valid) << c.name << " " << c.value;
  }
}

// The expected texts also fix the order of writing: known members first, with theme ahead of
// sidebar_width, then the others in the order they came.
TEST(UiPreferencesRecord, RawMembersAndOtherMembersComeBackAsTheyCame) {
  const struct {
    const char* input;
    const char* written;
  } cases[] = {
      {"{}", "{}"},
      {R"({"sidebar_width": 9999, "theme": "any text"})", R"({"theme": "any text", "sidebar_width": 9999})"},
      {R"({"sidebar_width": -5})", R"({"sidebar_width": -5})"},
      {R"({"sidebar_width": 200.0})", R"({"sidebar_width": 200.0})"},
      {R"({"sidebar_width": "200"})", R"({"sidebar_width": "200"})"},
      {R"({"first_run_guide_dismissed": "true", "configuration_id": 7})",
       R"({"first_run_guide_dismissed": "true", "configuration_id": 7})"},
      {R"({"first_run_guide_dismissed": null, "theme": 1})", R"({"theme": 1, "first_run_guide_dismissed": null})"},
      {R"({"Theme": "dark", "z": [1], "configuration_id": "c", "a": {}})",
       R"({"configuration_id": "c", "Theme": "dark", "z": [1], "a": {}})"},
  };
  for (const auto& c : cases) {
    auto prefs = ui_preferences_from_value(parse(c.input));
    // Must stop the test here, as the next line dereferences the result.
    ASSERT_TRUE(prefs) << c.input;
    EXPECT_EQ(dump(json::Value(write_record(*prefs))), c.written) << c.input;
  }
  // A known member with an unfitting value is kept raw, not dropped. "Theme" differs in case, so
  // it counts as another member and leaves theme absent.
  auto raw = ui_preferences_from_value(parse(R"({"sidebar_width": -5, "Theme": "x"})")).value();
  EXPECT_TRUE(raw.sidebar_width.is_raw());
  EXPECT_TRUE(raw.theme.is_absent());
  // One value of each JSON kind besides an object. Only the start and end of the message are
  // checked, which leaves the wording for the found kind open.
  for (const char* other : {"[]", "\"x\"", "1", "true", "null"}) {
    auto refused = ui_preferences_from_value(parse(other));
    ASSERT_FALSE(refused) << other;
    EXPECT_TRUE(refused.error().message.starts_with("invalid type: ")) << refused.error().message;
    EXPECT_TRUE(refused.error().message.ends_with(", expected struct UiPreferences")) << refused.error().message;
  }
}

}  // namespace
}  // namespace tarvel::settings
