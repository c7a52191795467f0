/*
 * Pins which members of a settings document reach the configuration builder and in what order, and
 * how a probe's answer becomes a result or an error. The first test works on parsed JSON alone.
 * The second runs a fake probe whose answer is a Python expression over the request `r`, then
 * reads back the last line that the probe received.
 */
#include "desktop/core/config_request.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"
#include "desktop/core/fake_probe_test.h"
#include "desktop/settings/route_chains.h"

namespace tarvel::core {
namespace {

// Dereferences the parse result unchecked, so the text passed in must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

TEST(CoreConfigSettings, TheTenRoutingMembersInTheirOrderWithCombos) {
  // The kept members stand in the reverse of the expected order, mixed with some that must be
  // dropped, so a plain copy of the document would fail.
  json::Value doc = parse(R"({
    "ui_preferences": {}, "system_guard_enabled": false, "exit_guard_enabled": 1, "smart_routing": null,
    "single_route": "r", "system_proxy_route": "r", "tun_scope": "all", "app_capture": false,
    "bindings": [], "subscriptions": [{"url": "x"}], "cloud_devices": [], "version": 3,
    "nodes": {"a": {}, "b": {"_tarvel": {"group_id": "grp"}}, "c": {"_tarvel": {"group_id": "grp"}}},
    "routes": [
      {"name": "plain", "mode": "VPN直连", "entry": "a", "exit": "b"},
      {"name": "pooled", "combos": "old", "mode": "自定义链路", "chain": ["a", "b"], "pools": ["", "grp"]},
      7
    ]})");
  json::Value routing = core_config_settings(doc);
  std::vector<std::string> keys;
  for (const auto& m : routing.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"routes", "nodes", "bindings", "app_capture", "tun_scope",
                                            "system_proxy_route", "single_route", "smart_routing",
                                            "exit_guard_enabled", "system_guard_enabled"}));
  const json::Array& routes = routing.get("routes")->as_array();
  EXPECT_EQ(routes[0], doc.get("routes")->as_array()[0]);  // no candidates: unchanged
  // An entry that is not an object passes through as it is.
  EXPECT_EQ(routes[2], json::Value(7));
  auto combos = settings::route_combos(doc, doc.get("routes")->as_array()[1]);
  ASSERT_TRUE(combos);
  // An existing member is replaced where it stands.
  EXPECT_EQ(routes[1].as_object()[1].key, "combos");
  // The second hop draws from `grp`, whose nodes are b and c, while the first stays at a: two
  // chains.
  EXPECT_EQ(*routes[1].get("combos"), parse(R"([["a", "b"], ["a", "c"]])"));
  EXPECT_EQ(combos->size(), 2u);

  // Members missing from the document are not added, and a document that is not an object gives an
  // empty object.
  EXPECT_EQ(core_config_settings(parse(R"({"routes": []})")), parse(R"({"routes": []})"));
  EXPECT_EQ(core_config_settings(parse("[1]")), parse("{}"));
}

TEST(GenerateCoreConfig, TheConfigMemberOrAKeyError) {
  struct Case {
    const char* answer;
    bool ok;
    json::Value expected;
  } cases[] = {
      {R"(json.dumps({"kind": "config", "id": r["id"], "config": [r["device"], r["diagnostic"]]}))", true,
       parse(R"(["TarvelTun", true])")},
      {R"(json.dumps({"kind": "config", "id": r["id"], "config": None}))", true, json::Value()},
      {R"(json.dumps({"kind": "config", "id": r["id"]}))", false, json::Value()},
  };
  // A null `config` counts as an answer; only the missing member is an error.
  for (const auto& c : cases) {
    testing::FakeProbe probe(c.answer);
    ConfigClient client([&] { return probe.program(); });
    auto config = generate_core_config(client, parse(R"({"routes": [], "ui_preferences": {}})"), true);
    if (c.ok) {
      ASSERT_TRUE(config) << config.error().message;
      EXPECT_EQ(*config, c.expected);
      json::Value line = parse(probe.last_line());
      // `ui_preferences` was passed in and must not reach the probe.
      EXPECT_EQ(*line.get("settings"), parse(R"({"routes": []})"));
    } else {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error(), AppError::internal("KeyError: 'config'"));
    }
  }
}

}  // namespace
}  // namespace tarvel::core
