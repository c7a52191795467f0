/*
 * Reads settings documents into the typed record, writes them back and checks that the JSON
 * survives, including values of the wrong type. Documents enter in two ways: as text through
 * settings_from_json, which also sees repeated members and reports positions, and as a parsed
 * value through parse_settings or settings_from_value, which can do neither. The tests cover the
 * written form, the state of single members, the error messages and the stability of a second
 * pass.
 */
#include "desktop/settings/settings_document.h"

#include <string>

#include <gtest/gtest.h>

#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::dump;
using test::parse;
using test::settings_roundtrip;

TEST(SettingsDocument, WrittenBack) {
  struct Case {
    const char* input;
    const char* output;  // null: as read
  };
  // A known member whose value does not fit its type is kept as it was read and written back
  // unchanged, so 3.0 does not become 3. The two large numbers sit at the edge of a signed 64-bit
  // integer: 9223372036854775808 is one too big, while its negative is the smallest that fits.
  // Known names are case-sensitive, so "Version" stays among the other members, behind "version".
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"z": 1, "version": 3, "a": 2})", R"({"version": 3, "z": 1, "a": 2})"},
      {R"({"Version": 1, "": 2, "version": 3})", R"({"version": 3, "Version": 1, "": 2})"},
      {R"({"version": 3.0})", nullptr},
      {R"({"version": "3"})", nullptr},
      {R"({"version": 9223372036854775808})", nullptr},
      {R"({"version": -9223372036854775808})", nullptr},
      {R"({"app_capture": 1, "dns_guard": null})", nullptr},
      {R"({"routes": {"name": "r"}})", nullptr},
      {R"({"hidden_resource_groups": ["a", 1, "b", 2.5]})", nullptr},
      {R"({"client_launch_modes": {"claude": "proxy", "codex": 1, "": null}})", nullptr},
      {R"({"nodes": [], "subscriptions": "s", "bindings": true, "smart_routing": [], "network_profiles": {},
           "cloud_devices": 1, "resource_groups": null, "ui_preferences": "u"})",
       nullptr},
      // Every known member, given in reverse, comes back in the fixed order.
      {R"({"ui_preferences": {}, "chrome_shortcut_opt_out": false, "chrome_shortcut_pending": true,
           "chrome_region_auto": true, "client_launch_modes": {}, "proxy_controller_access": false,
           "dns_guard": true, "monitor_enabled": true, "system_guard_enabled": false, "exit_guard_enabled": true,
           "single_route": false, "system_proxy_enabled": true, "system_proxy_route": "r", "tun_scope": "apps",
           "app_capture": false, "hidden_resource_groups": [], "resource_groups": [], "cloud_devices": [],
           "active_profile": "p", "network_profiles": [], "smart_routing": {}, "bindings": [],
           "auto_software_updates": true, "auto_refresh_subscriptions": false, "subscriptions": [],
           "routes": [], "nodes": {}, "version": 3, "extra": 0})",
       R"({"version": 3, "nodes": {}, "routes": [], "subscriptions": [], "auto_refresh_subscriptions": false, )"
       R"("auto_software_updates": true, "bindings": [], "smart_routing": {}, "network_profiles": [], )"
       R"("active_profile": "p", "cloud_devices": [], "resource_groups": [], "hidden_resource_groups": [], )"
       R"("app_capture": false, "tun_scope": "apps", "system_proxy_route": "r", "system_proxy_enabled": true, )"
       R"("single_route": false, "exit_guard_enabled": true, "system_guard_enabled": false, "monitor_enabled": true, )"
       R"("dns_guard": true, "proxy_controller_access": false, "client_launch_modes": {}, "chrome_region_auto": true, )"
       R"("chrome_shortcut_pending": true, "chrome_shortcut_opt_out": false, "ui_preferences": {}, "extra": 0})"},
      // A repeated extra member keeps its first place and takes its last value.
      {R"({"x": 1, "version": 3, "y": 2, "x": 3})", R"({"version": 3, "x": 3, "y": 2})"},
      // Inside a node the last value takes the first place; a plain record turns raw.
      {R"({"nodes": {"a": {"server": "s", "port": 1, "server": "t"}, "b": {}, "a": {"port": 2}}})",
       R"({"nodes": {"a": {"port": 2}, "b": {}}})"},
      {R"({"ui_preferences": {"theme": "a", "x": 1, "theme": "b"}})", R"({"ui_preferences": {"theme": "b", "x": 1}})"},
  };
  for (const Case& c : cases) {
    // The expected text goes through the same parse and dump, so spacing in the table does not
    // count, while member order does.
    std::string expected = dump(parse(c.output ? c.output : c.input));
    EXPECT_EQ(settings_roundtrip(c.input), expected) << c.input;
    // The in-memory reading agrees with the text reading wherever the text repeats nothing.
    auto doc = json::parse_json_document(c.input);
    // A parsed value has already merged its repeats, and settings_from_value passes no duplicate
    // information on, so the two readings are only compared for text without any.
    if (doc->duplicates.empty()) {
      auto s = parse_settings(doc->value);
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(dump(settings_to_value(*s)), expected);
    }
  }
}

// A field can be absent, typed or raw. Raw is applied to the smallest piece that does not fit: one
// wrong element leaves its list typed, while an object in place of a list makes the whole member
// raw.
TEST(SettingsDocument, MemberStates) {
  auto s = parse_settings(parse(
      R"({"version": 3.0, "app_capture": 1, "hidden_resource_groups": ["a", 1], "routes": {}, "nodes": {"n": 1},
          "client_launch_modes": {"a": 2}, "tun_scope": "all"})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->version.is_raw());
  EXPECT_TRUE(s->app_capture.is_raw());
  ASSERT_TRUE(s->hidden_resource_groups.is_typed());
  // The list stays typed and only the number 1 in it is raw, so "a" can still be used as a string.
  EXPECT_TRUE((*s->hidden_resource_groups.get())[1].is_raw());
  EXPECT_TRUE(s->routes.is_raw());
  ASSERT_TRUE(s->nodes.is_typed());
  EXPECT_TRUE((*s->nodes.get())[0].value.is_raw());
  EXPECT_TRUE((*s->client_launch_modes.get())[0].value.is_raw());
  EXPECT_EQ(*s->tun_scope.get(), "all");
  EXPECT_TRUE(s->single_route.is_absent());

  // The store sets the version before writing and drops it after reading.
  s->version.set(3);
  // Setting the field replaces the raw 3.0 that was read, so an integer is written.
  EXPECT_EQ(dump(*settings_to_value(*s).get("version")), "3");
  s->version.reset();
  // After reset the field is absent, and the writer leaves out the name altogether instead of
  // writing null.
  EXPECT_EQ(settings_to_value(*s).get("version"), nullptr);
}

TEST(SettingsDocument, NotAnObject) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Scalars are named with their value, a sequence only by its kind. The string case holds "{}" to
  // show that a string containing JSON text is not parsed a second time.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Settings"},
      {"false", "invalid type: boolean `false`, expected struct Settings"},
      {"3", "invalid type: integer `3`, expected struct Settings"},
      {"-3.5", "invalid type: floating point `-3.5`, expected struct Settings"},
      {R"("{}")", R"(invalid type: string "{}", expected struct Settings)"},
      {"[{}]", "invalid type: sequence, expected struct Settings"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_settings(parse(c.json));
    ASSERT_FALSE(parsed.has_value()) << c.json;
    EXPECT_EQ(parsed.error().message, c.message);
    json::Value borrowed = parse(c.json);
    EXPECT_EQ(settings_from_value(borrowed).error().message, c.message);
    auto text = settings_from_json(std::string("\n  ") + c.json);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, std::string(c.message) + " at line 2 column 3");
  }
}

TEST(SettingsFromJson, TextFaults) {
  // The cases below strip the outer bracket pair and put the rest inside an object. This one thus
  // has 126 arrays plus the object, 127 levels, and is accepted; the next has 127 plus the object,
  // 128 levels, and is refused.
  std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  std::string deep_bad = std::string(128, '[') + std::string(128, ']');
  struct Case {
    std::string text;
    bool ok;
    std::string message;  // checked when not empty
  };
  const Case cases[] = {
      {"", false, "EOF while parsing a value at line 1 column 0"},
      {" \t\r\n{} \t\r\n", true, ""},
      {"\xEF\xBB\xBF{}", false, ""},
      {"{} x", false, "trailing characters at line 1 column 4"},
      {"{}{}", false, ""},
      {R"({"a": [1,]})", false, "trailing comma at line 1 column 10"},
      {R"({"a": 1,})", false, ""},
      {"{\"a\": \"\xff\"}", false, ""},
      {R"({"a": "\ud800"})", false, ""},
      {R"({"a": "\udc00"})", false, ""},
      {R"({"routes": [1, 2, tru]})", false, ""},
      {"{\"x\": " + deep_ok.substr(1, deep_ok.size() - 2) + "}", true, ""},
      {"{\"x\": " + deep_bad.substr(1, deep_bad.size() - 2) + "}", false, ""},
      {R"({"version": 1, "version": 2})", false, "duplicate field `version` at line 1 column 24"},
      {"{\"nodes\": {},\n \"x\": 1,\n  \"nodes\": {}}", false, "duplicate field `nodes` at line 3 column 9"},
      {R"({"x": 1, "x": 2, "ui_preferences": {}, "ui_preferences": []})", false,
       "duplicate field `ui_preferences` at line 1 column 55"},
      {R"({"Nodes": 1, "Nodes": 2, "\u0076ersion": 1})", true, ""},
      {R"({"version": 1, "\u0076ersion": 2})", false, "duplicate field `version` at line 1 column 29"},
  };
  for (const Case& c : cases) {
    auto s = settings_from_json(c.text);
    EXPECT_EQ(s.has_value(), c.ok) << c.text;
    if (!s) {
      // Every refusal must carry some message, even where the table leaves its exact wording open.
      EXPECT_FALSE(s.error().message.empty());
      if (!c.message.empty()) {
        EXPECT_EQ(s.error().message, c.message) << c.text;
      }
    }
  }
}

TEST(SettingsFromJson, NothingLostAndStable) {
  // Whatever the text reader accepts, the written document is the same JSON value as
  // the text (member order aside), and a second pass gives identical text.
  const char* texts[] = {
      R"({"nodes": {"a": {"type": "ss", "_tarvel": {"roles": [1, "x"], "measured_latency": 3.0}, "port": "1"}},
          "routes": [{"chain": ["a", null], "port": 7901.0, "q": {}}, "s"], "x": [1, 2.0, -3],
          "subscriptions": [{"usage": {"used": 1, "used": 2}, "nodes": {"n": 1}}],
          "smart_routing": {"rules": [{"target": "t", "kind": "k", "target": "u"}], "categories": [7]},
          "network_profiles": [{"config": {"routes": [{"name": "r", "name": "s"}]}}], "version": 18446744073709551615})",
  };
  for (const char* text : texts) {
    auto doc = json::parse_json_document(text);
    ASSERT_TRUE(doc.has_value());
    auto s = settings_from_json(text);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    json::Value out = settings_to_value(*s);
    // The parsed value already holds the last of each repeated member, so this also checks that
    // the typed reading settles repeats the same way.
    EXPECT_EQ(out, doc->value);
    json::PyJsonOptions options;
    options.indent = 2;
    std::string once = json::py_json_dumps(out, options);
    auto again = settings_from_json(once);
    ASSERT_TRUE(again.has_value());
    // The first pass has put the members in their fixed order and removed repeats, so from here on
    // the text must not change by a single character.
    EXPECT_EQ(json::py_json_dumps(settings_to_value(*again), options), once);
  }
}

}  // namespace
}  // namespace tarvel::settings
