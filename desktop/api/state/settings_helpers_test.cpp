#include "desktop/api/state/settings_helpers.h"

#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

TEST(PayloadText, FormFieldReading) {
  struct Case {
    const char* payload;
    const char* expected;
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"name": null})", "None"},
      {R"({"name": "  a b \t"})", "a b"},
      {R"({"name": "\u3000名\u00a0"})", "名"},
      {R"({"name": 7})", "7"},
      {R"({"name": 7.0})", "7.0"},
      {R"({"name": true})", "true"},
      {R"({"name": ["x", 1]})", R"(["x", 1])"},
      {R"({"name": {"k": "名"}})", R"({"k": "\u540d"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(payload_text(parse(c.payload), "name"), c.expected) << c.payload;
}

// Each odd entry stands for one edge: X has a list where its metadata object belongs, E has a
// number as group id, g0 has no name, g2 has a number as its name, and "junk" sits where an object
// is expected. One profile id is the number 1 and the other the text "2", so lookups that mix
// types would show.
constexpr std::string_view kGroups = R"({
  "nodes": {"A": {}, "C": {"_tarvel": {"group_id": "g1"}}, "X": {"_tarvel": []},
            "D": {"_tarvel": {"group_id": "g1"}}, "E": {"_tarvel": {"group_id": 1}}},
  "resource_groups": [{"id": "g0"}, "junk", {"id": "g1", "name": "香港"}, {"id": "g2", "name": 5}],
  "routes": [{"name": "plain", "mode": "自定义链路", "chain": ["A"], "pools": [""]}],
  "network_profiles": [
    {"id": 1, "config": {"routes": [{"name": "first", "mode": "自定义链路", "chain": ["A"], "pools": ["g9"]}]}},
    "junk",
    {"id": "2", "config": {"routes": [{"name": "second", "mode": "自定义链路", "chain": ["A", "B"], "pools": ["", "g1"]}]}}]
})";

TEST(GroupLookups, RoutesNamesAndMembers) {
  json::Value settings = parse(kGroups);
  // The search has to pass the document's own route, the first profile with its pool g9 and the
  // "junk" entry before it reaches the profile that uses g1.
  const json::Value* route = find_route_using_group(settings, "g1");
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(dump(*route->get("name")), R"("second")");
  EXPECT_EQ(find_route_using_group(settings, "g5"), nullptr);
  // A fixed position's pool text is empty, so the empty id matches it as written.
  ASSERT_NE(find_route_using_group(settings, ""), nullptr);
  EXPECT_EQ(dump(*find_route_using_group(settings, "")->get("name")), R"("plain")");

  EXPECT_EQ(resource_group_name(settings, "g1"), "香港");
  // g0 is found but has no name, so it gives "None"; the unknown id below gives an empty text.
  EXPECT_EQ(resource_group_name(settings, "g0"), "None");
  EXPECT_EQ(resource_group_name(settings, "g2"), "5");
  EXPECT_EQ(resource_group_name(settings, "nope"), "");

  std::vector<std::string> names;
  for (const auto& [name, node] : group_members(settings.get("nodes"), "g1")) names.push_back(name);
  // Only C and D qualify: A has no metadata, X has a list there, and E's group id is a number.
  EXPECT_EQ(names, (std::vector<std::string>{"C", "D"}));
  EXPECT_TRUE(group_members(nullptr, "g1").empty());

  // Both "a" elements go, while the number and the null stay, since only texts are compared.
  json::Value list = parse(R"(["a", 1, "b", "a", null])");
  std::vector<std::string> kept;
  for (const auto* element : list_without_text(list.as_array(), "a")) kept.push_back(dump(*element));
  EXPECT_EQ(kept, (std::vector<std::string>{"1", R"("b")", "null"}));

  json::Value profiles = *settings.get("network_profiles");
  // Ids are compared with their JSON type. The text "1" does not match the number 1, so all three
  // entries stay; the number removes one.
  EXPECT_EQ(profiles_without_id(profiles.as_array(), json::Value("1")).size(), 3u);
  EXPECT_EQ(profiles_without_id(profiles.as_array(), json::Value(1)).size(), 2u);
  // "junk" has no id and counts as null.
  EXPECT_EQ(profiles_without_id(profiles.as_array(), json::Value()).size(), 2u);
}

// Every route text is placed both in the document and in a profile, and both copies must come out
// the same.
TEST(RederiveGroupHops, Cases) {
  struct Case {
    const char* what;
    const char* nodes;
    const char* route;
    const char* expected;
  };
  // The second case lists C before B in the group, yet the hop stays B: a node that is still a
  // member is preferred to the first one. Its entry and exit are rewritten in place, so "exit"
  // remains the first member, whereas the first case gets both appended at the end.
  const Case cases[] = {
      {"the hop takes the group's first member", R"({"C": {"_tarvel": {"group_id": "g1"}}, "D": {"_tarvel": {"group_id": "g1"}}})",
       R"({"mode": "自定义链路", "chain": ["A", "B"], "pools": ["", "g1"]})",
       R"({"mode": "自定义链路", "chain": ["A", "C"], "pools": ["", "g1"], "entry": "A", "exit": "C"})"},
      {"a member keeps its hop", R"({"C": {"_tarvel": {"group_id": "g1"}}, "B": {"_tarvel": {"group_id": "g1"}}})",
       R"({"exit": "old", "mode": "自定义链路", "chain": ["A", "B"], "pools": ["", "g1"], "entry": "x"})",
       R"({"exit": "B", "mode": "自定义链路", "chain": ["A", "B"], "pools": ["", "g1"], "entry": "A"})"},
      {"an empty group keeps its node", R"({})",
       R"({"mode": "自定义链路", "chain": ["A", "B"], "pools": ["g1", ""]})",
       R"({"mode": "自定义链路", "chain": ["A", "B"], "pools": ["g1", ""], "entry": "A", "exit": "B"})"},
      {"no pools leaves the route alone", R"({"C": {"_tarvel": {"group_id": "g1"}}})",
       R"({"mode": "自定义链路", "chain": ["A", "B"], "pools": ["", ""], "entry": "q"})",
       R"({"mode": "自定义链路", "chain": ["A", "B"], "pools": ["", ""], "entry": "q"})"},
      {"another mode is left alone", R"({"C": {"_tarvel": {"group_id": "g1"}}})",
       R"({"mode": "前置+VPN", "chain": ["A", "B"], "pools": ["", "g1"], "exit": "B"})",
       R"({"mode": "前置+VPN", "chain": ["A", "B"], "pools": ["", "g1"], "exit": "B"})"},
      {"a non-text hop is an empty name", R"({"C": {"_tarvel": {"group_id": "g1"}}})",
       R"({"mode": "自定义链路", "chain": [1, "B"], "pools": ["", "g1"]})",
       R"({"mode": "自定义链路", "chain": [1, "C"], "pools": ["", "g1"], "entry": 1, "exit": "C"})"},
  };
  for (const auto& c : cases) {
    // The second profile has a list as its config, which the walk must pass over without touching
    // the first profile's result.
    std::string text = std::string(R"({"nodes": )") + c.nodes + R"(, "routes": [)" + c.route +
                       R"(], "network_profiles": [{"config": {"routes": [)" + c.route + "]}}, {\"config\": []}]}";
    json::Value document = parse(text);
    rederive_group_hops(document);
    EXPECT_EQ(dump(document.get("routes")->as_array()[0]), c.expected) << c.what;
    EXPECT_EQ(dump(document.get("network_profiles")->as_array()[0].get("config")->get("routes")->as_array()[0]),
              c.expected)
        << c.what << " (profile)";
  }
}

TEST(RederiveGroupHops, MembershipIsDecidedBeforeAnyEdit) {
  // A route edited earlier must not change what a later route sees.
  json::Value document = parse(R"({"nodes": {"C": {"_tarvel": {"group_id": "g1"}}},
    "routes": [{"mode": "自定义链路", "chain": ["B"], "pools": ["g1"]},
               {"mode": "自定义链路", "chain": ["C"], "pools": ["g1"]}]})");
  // The first route moves from B, which is not in g1, to C. The second already holds the member C
  // and keeps it.
  rederive_group_hops(document);
  EXPECT_EQ(dump(*document.get("routes")->as_array()[0].get("chain")), R"(["C"])");
  EXPECT_EQ(dump(*document.get("routes")->as_array()[1].get("chain")), R"(["C"])");
}

TEST(SmartRoutingWithDefaults, Cases) {
  struct Case {
    const char* settings;
    const char* expected;
  };
  // Stored members overwrite defaults in place and new ones follow at the end, which is why
  // "categories" comes last. A stored smart_routing that is a list or a text is ignored as a
  // whole, leaving the plain defaults.
  const Case cases[] = {
      {R"({})", R"({"enabled": false, "port": 7900, "default": "", "rules": []})"},
      {R"({"smart_routing": {"port": 8000, "default": "HK", "ordinary_node": "A", "categories": []}})",
       R"({"enabled": false, "port": 8000, "default": "", "rules": [], "categories": []})"},
      {R"({"smart_routing": ["x"]})", R"({"enabled": false, "port": 7900, "default": "", "rules": []})"},
      {R"({"smart_routing": "on"})", R"({"enabled": false, "port": 7900, "default": "", "rules": []})"},
      {R"({"smart_routing": {"fallback_configured": true, "enabled": true, "rules": [1]}})",
       R"({"enabled": true, "port": 7900, "default": "", "rules": [1]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(smart_routing_with_defaults(parse(c.settings))), c.expected) << c.settings;
}

TEST(ResetAllSmartRoutingDefaults, DocumentAndEveryProfile) {
  // The number as a config and the number as a profile must survive unchanged. The reset adds no
  // missing members: the document keeps port 1, and the profile's record ends with only an empty
  // default.
  json::Value document = parse(R"({"smart_routing": {"default": "HK", "ordinary_node": "A", "port": 1},
    "network_profiles": [{"config": {"smart_routing": {"fallback_configured": true, "default": "x"}}}, {"config": 3}, 4]})");
  reset_all_smart_routing_defaults(document);
  EXPECT_EQ(dump(document), R"({"smart_routing": {"default": "", "port": 1}, "network_profiles": [{"config": {"smart_routing": {"default": ""}}}, {"config": 3}, 4]})");
}

// Answers with fixed values, so both inputs of the capture decision can be set freely.
class Rights final : public settings::CaptureRights {
 public:
  Rights(bool admin, std::string state) : admin_(admin), state_(std::move(state)) {}
  bool is_user_an_admin() override { return admin_; }
  std::string tun_service_state() override { return state_; }

 private:
  bool admin_;
  std::string state_;
};

TEST(CanCaptureApps, AdminOrRunningService) {
  struct Case {
    bool admin;
    const char* state;
    bool expected;
  };
  // "start_pending" is refused because a service that is still starting cannot count as running,
  // while an administrator passes even when the service is missing.
  const Case cases[] = {{false, "stopped", false}, {false, "running", true}, {false, "missing", false},
                        {false, "unavailable", false}, {true, "missing", true}, {false, "start_pending", false}};
  for (const auto& c : cases) {
    Rights rights(c.admin, c.state);
    EXPECT_EQ(can_capture_apps(rights), c.expected) << c.admin << " " << c.state;
  }
}

TEST(FixedRefusals, Texts) {
  AppError failed = profile_switch_failed_error(AppError::internal("端口占用"));
  // The cause passed in, "端口占用", does not appear in the resulting text: the refusal is the same
  // fixed sentence whatever failed underneath.
  EXPECT_EQ(failed, AppError::refused("方案切换失败，原方案也未能重新启动；配置未切换，请检查网络。"));
  EXPECT_EQ(invalid_category_error(), AppError::refused("分流分类无效。"));
}

// Keeps the last request for comparison and refuses a rule set whose "rules" is an object, which
// gives the test both outcomes without a real check.
class RecordedCalls final : public ConfigCalls {
 public:
  std::expected<json::Value, AppError> generate_core_config(const json::Value&, bool) override { return json::Value(); }
  std::expected<json::Value, AppError> request_core_config(std::string_view op, const json::Value& settings,
                                                           const json::Object& extra) override {
    // Stored before the refusal is decided, so a refused request is recorded as well.
    seen = json::Object{{"op", std::string(op)}, {"settings", settings}, {"extra", extra}};
    if (settings.get("rules") != nullptr && settings.get("rules")->is_object()) {
      return std::unexpected(AppError::refused("分流规则格式无效。"));
    }
    return json::Value();
  }
  json::Value seen;
};

TEST(CheckSmartRules, OneRequestAndItsAnswer) {
  RecordedCalls calls;
  EXPECT_TRUE(check_smart_rules(calls, parse(R"({"rules": []})")));
  // The smart routing record travels alone under "settings", not inside a whole settings document,
  // and "extra" is an empty object.
  EXPECT_EQ(dump(calls.seen), R"({"op": "check_rules", "settings": {"rules": []}, "extra": {}})");
  auto refused = check_smart_rules(calls, parse(R"({"rules": {}})"));
  // ASSERT stops the test here if the call succeeded, since reading error() from a result that
  // holds a value is undefined.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "分流规则格式无效。");
}

TEST(ReadCategoriesField, RecordsAndRawValues) {
  // One bad element does not spoil the list: the record becomes typed and the 5 is kept raw beside
  // it. Only a value that is no list at all, such as the text "x", leaves the whole field raw.
  auto field = read_categories_field(parse(R"([{"id": "a", "name": "A", "enabled": true}, 5])"));
  ASSERT_TRUE(field.is_typed());
  ASSERT_EQ(field.get()->size(), 2u);
  EXPECT_TRUE((*field.get())[0].is_typed());
  EXPECT_TRUE((*field.get())[1].is_raw());
  EXPECT_TRUE(read_categories_field(parse(R"("x")")).is_raw());
}

}  // namespace
}  // namespace tarvel::api
