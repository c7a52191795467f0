/*
 * Checks that profiles survive being read and written back, and that normalize_profile_config
 * picks and completes the routing part. Results are compared as dumped text, so member order
 * counts; the expected texts are parsed and dumped as well, so their spacing does not.
 */
#include "desktop/settings/network_profiles.h"

#include <gtest/gtest.h>

#include "desktop/settings/test_support.h"

namespace tarvel::settings {
namespace {

using test::dump;
using test::parse;
using test::read_text;
using test::write_text;

// The rows cover known members put in order, unknown ones kept at the end, values of the wrong
// kind kept as they were, and repeated members, of which the last value is written.
TEST(Profiles, WrittenBack) {
  struct Case {
    const char* input;
    const char* output;  // null: as read
  };
  const Case cases[] = {
      {R"(["p", {"config": {}, "x": 1, "name": "N", "id": "i"}])", R"(["p", {"id": "i", "name": "N", "config": {}, "x": 1}])"},
      {R"([{"config": null}, {"config": [1]}, {"id": 7}])", nullptr},
      {R"([{"config": {"y": 0, "single_route": true, "system_proxy_route": "r", "smart_routing": {"rules":
           [{"value": "v", "kind": "k"}], "enabled": true}, "tun_scope": "apps", "app_capture": false,
           "bindings": [{"route": "r", "name": "b"}], "routes": [{"port": 1, "name": "r"}, 3]}}])",
       R"([{"config": {"routes": [{"name": "r", "port": 1}, 3], "bindings": [{"name": "b", "route": "r"}], )"
       R"("app_capture": false, "tun_scope": "apps", "smart_routing": {"enabled": true, "rules": )"
       R"([{"value": "v", "kind": "k"}]}, "system_proxy_route": "r", "single_route": true, "y": 0}}])"},
      {R"([{"id": "a", "id": "b"}, {"config": {"tun_scope": "x", "tun_scope": "y"}}])",
       R"([{"id": "b"}, {"config": {"tun_scope": "y"}}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_text(read_text<List<Profile>>(c.input)), dump(parse(c.output ? c.output : c.input))) << c.input;
  }
  // The string, the config 1 and the config with `tun_scope` twice must each be held raw, while
  // the profiles around the two configs are still read as records.
  auto list = read_text<List<Profile>>(R"(["p", {"config": 1}, {"config": {"tun_scope": "x", "tun_scope": "y"}}])");
  EXPECT_TRUE(list.get()->at(0).is_raw());
  EXPECT_TRUE(list.get()->at(1).get()->config.is_raw());
  EXPECT_TRUE(list.get()->at(2).get()->config.is_raw());
  // At the outermost level no list or field is there to keep a wrong kind raw, so reading fails
  // and names the kind found and the kind wanted.
  EXPECT_EQ(profile_list_from_value(parse("{}")).error().message, "invalid type: map, expected a sequence");
  EXPECT_EQ(profile_from_value(parse("\"p\"")).error().message, R"(invalid type: string "p", expected struct Profile)");
  EXPECT_EQ(read_record<ProfileConfig>(parse("1"), nullptr).error().message,
            "invalid type: integer `1`, expected struct ProfileConfig");
}

TEST(Profiles, NormalizeProfileConfig) {
  // Shared by the rows whose source has no members to copy: a string, null, an array and an empty
  // object.
  const char* defaults =
      R"({"routes": [], "bindings": [], "app_capture": false, "tun_scope": "apps", "smart_routing": {}, )"
      R"("system_proxy_route": "", "single_route": false})";
  struct Case {
    const char* source;
    const char* config;
  };
  // The last row shows `bindings` copied as a string and `single_route` as 1, with no check of
  // their kind, while nodes, version and x are dropped.
  const Case cases[] = {
      {R"({"routes": null})",
       R"({"routes": null, "bindings": [], "app_capture": false, "tun_scope": "apps", "smart_routing": {}, )"
       R"("system_proxy_route": "", "single_route": false})"},
      {R"("text")", defaults},
      {"null", defaults},
      {"[]", defaults},
      {"{}", defaults},
      {R"({"single_route": 1, "nodes": {"a": {}}, "version": 3, "smart_routing": {"rules": [{"value": "v", "kind": "k"}]},
           "tun_scope": "all", "routes": [{"port": 1, "name": "r"}], "app_capture": true, "bindings": "b",
           "system_proxy_route": "r", "x": 1})",
       R"({"routes": [{"port": 1, "name": "r"}], "bindings": "b", "app_capture": true, "tun_scope": "all", )"
       R"("smart_routing": {"rules": [{"value": "v", "kind": "k"}]}, "system_proxy_route": "r", "single_route": 1})"},
  };
  for (const Case& c : cases) {
    json::Value source = parse(c.source);
    // Kept to show that the call leaves its argument as it was.
    json::Value before = source;
    EXPECT_EQ(dump(normalize_profile_config(source)), dump(parse(c.config))) << c.source;
    EXPECT_EQ(dump(source), dump(before));
  }
}

}  // namespace
}  // namespace tarvel::settings
