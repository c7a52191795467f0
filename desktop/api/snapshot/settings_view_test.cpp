#include "desktop/api/snapshot/settings_view.h"

#include <fstream>

#include <gtest/gtest.h>

#include "common/crypto/test_support.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/platform/autostart.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

struct SettingsView : ::testing::Test {
  std::shared_ptr<StandIns> stand_ins = std::make_shared<StandIns>(parse("{}"));
  std::shared_ptr<DesktopApi> api = desktop_api_on_stand_ins(parse(R"({"nodes": {}, "routes": []})"), stand_ins);
  // The default sources with autostart fixed to false, so that the tests do not depend on the
  // sign-in entry of the machine they run on.
  SettingsViewSources sources = [] {
    SettingsViewSources s = default_settings_view_sources();
    s.autostart = [] { return json::Value(false); };
    return s;
  }();

  // Uses the sources as they stand at the call, so a test must replace them before it calls this.
  json::Value view(std::string_view settings) { return build_settings_view(*api, parse(settings), sources); }
};

// Each node covers a different set of rules: a is both free and changed, b is listed twice, c has
// flags stored as numbers, d has a marker that is no object, and the last has the built-in name.
TEST_F(SettingsView, NodesShowTheirListingMarkerAndCredentialsOnlyAsAFlag) {
  json::Value shown = view(R"({
    "nodes": {
      "a": {"type": "ss", "password": "p", "_tarvel": {"exit_ip_changed": true, "sampled_exit_ip": "1.1.1.1",
            "roles": ["exit"], "expected": "US", "measured_latency": 12, "group_id": 5}},
      "b": {"_tarvel": {"exit_sample_incomplete": 1, "sampled_exit_ip": "2.2.2.2", "group_id": "gone"}},
      "c": {"_tarvel": {"sampled_exit_ip": "3.3.3.3", "exit_ip_changed": 1}, "token": 0, "short-id": "s"},
      "d": {"_tarvel": [1], "password": ""},
      "隧道Y": {}
    },
    "resource_groups": [{"id": 5}, "junk"],
    "subscriptions": [
      {"id": "s1", "nodes": {"Free A": "a", "x": "b"}, "retained_nodes": ["d"]},
      {"id": "s2", "nodes": {"later": "b"}}
    ]
  })");
  // Free outranks the changed exit in excluded, yet the change still blanks stable_ip. The numeric
  // group id 5 comes back as the text "5".
  EXPECT_EQ(dump(shown.get("nodes")->as_array()[0]), dump(parse(R"({"name": "a", "type": "ss", "server": null,
    "display_name": "Free A", "excluded": "free", "subscription": "s1", "retained": false, "port": null,
    "cipher": null, "roles": ["exit"], "expected": "US", "stable_ip": "", "exit_sample_incomplete": false,
    "measured_latency": 12, "group_id": "5", "authenticated": true, "builtin": false})")));
  // Both subscriptions list b, and the later one supplies the name and the id. Its group is not
  // stored, so group_id is empty, and the incomplete sample hides 2.2.2.2.
  EXPECT_EQ(dump(shown.get("nodes")->as_array()[1]), dump(parse(R"({"name": "b", "type": null, "server": null,
    "display_name": "later", "excluded": "", "subscription": "s2", "retained": false, "port": null,
    "cipher": null, "roles": [], "expected": "", "stable_ip": "", "exit_sample_incomplete": true,
    "measured_latency": null, "group_id": "", "authenticated": false, "builtin": false})")));
  const json::Value& c = shown.get("nodes")->as_array()[2];
  EXPECT_EQ(dump(*c.get("stable_ip")), R"("")");  // a true value marks the change
  EXPECT_EQ(dump(*c.get("excluded")), R"("changed")");
  // The token 0 does not count; the short-id alone makes the node authenticated.
  EXPECT_TRUE(c.get("authenticated")->as_bool());
  const json::Value& d = shown.get("nodes")->as_array()[3];
  // The array marker is ignored, so roles falls back to an empty list; the empty password does not
  // authenticate.
  EXPECT_EQ(dump(*d.get("roles")), "[]");
  EXPECT_TRUE(d.get("retained")->as_bool());
  EXPECT_FALSE(d.get("authenticated")->as_bool());
  EXPECT_TRUE(shown.get("nodes")->as_array()[4].get("builtin")->as_bool());
}

TEST_F(SettingsView, SubscriptionsShowHostCountsAndPendingUpdates) {
  {
    // The block releases the mutex before view runs, because build_settings_view locks the same
    // one.
    std::lock_guard lock(api->pending_updates_mutex);
    api->pending_subscription_updates.set("s1", json::Object{});
  }
  json::Value shown = view(R"({"subscriptions": [
    {"id": "s1", "name": "Mine", "url": "https://A.b/x", "count": null, "usage": {"u": 1}, "updated": "t"},
    {"id": "s2", "name": 0, "url": "ftp://a.b/"},
    {"url": 5},
    "junk"
  ]})");
  const json::Array& list = shown.get("subscriptions")->as_array();
  EXPECT_EQ(dump(list[0]), dump(parse(R"({"id": "s1", "name": "Mine", "host": "a.b", "count": null,
    "update_pending": true, "updated": "t", "usage": {"u": 1}})")));
  // The ftp address is refused, so the host is empty, and the name 0 falls back to that empty
  // host.
  EXPECT_EQ(dump(list[1]), dump(parse(R"({"id": "s2", "name": "", "host": "", "count": 0,
    "update_pending": false, "updated": "", "usage": {}})")));
  EXPECT_EQ(dump(*list[2].get("id")), "null");
  // An entry that is a plain string shows the same as an object without usable members.
  EXPECT_EQ(dump(list[3]), dump(list[2]));
}

TEST_F(SettingsView, CloudDevicesComparedWithTheirFingerprintAndRoutes) {
  // Fails without a host and otherwise derives the result from it, so each device below can be
  // made to match, differ or fail by its members alone.
  sources.cloud_device_fingerprint = [](const json::Value* nodes, const json::Value& device)
      -> std::expected<std::string, settings::AppError> {
    if (nodes == nullptr || device.get("host") == nullptr) return std::unexpected(settings::AppError::internal("x"));
    return "fp-" + device.get("host")->as_string();
  };
  json::Value shown = view(R"({"nodes": {},
    "routes": [{"name": "r0"}, {"name": "r1", "_cloud_id": "d1", "port": 7001}, {"name": "r2", "_cloud_id": "d1", "port": 7002}],
    "cloud_devices": [
      {"id": "d1", "host": "h", "fingerprint": "fp-h"},
      {"id": "d2", "host": "h", "fingerprint": "fp-other"},
      {"host": "h"},
      {"id": "d3", "fingerprint": "fp-h"}
    ]})");
  const json::Array& list = shown.get("cloud_devices")->as_array();
  // The fingerprint matches, so nothing is pending, and the first of the two routes for d1 gives
  // port 7001.
  EXPECT_EQ(dump(list[0]), dump(parse(R"({"id": "d1", "name": null, "host": "h", "user": null, "port": null,
    "proxy_port": null, "key_file": null, "node": null, "synced_at": null, "last_error": null,
    "pending": false, "local_port": 7001})")));
  EXPECT_TRUE(list[1].get("pending")->as_bool());
  // A computed fingerprint with none stored still counts as pending.
  EXPECT_TRUE(list[2].get("pending")->as_bool());
  EXPECT_TRUE(list[2].get("local_port")->is_null());  // r0 has no port
  EXPECT_TRUE(list[3].get("pending")->as_bool());     // the computation failed
  EXPECT_TRUE(list[3].get("local_port")->is_null());
}

TEST_F(SettingsView, ClaudeConflictAsksAboutTheGuardedRoute) {
  // Records each question, so the test can also prove that none was asked.
  std::vector<std::string> asked;
  sources.category_route_targets = [&](const json::Value&, std::string_view category, std::string_view route) {
    asked.push_back(std::string(category) + ":" + std::string(route));
    return true;
  };
  std::string routed = R"({"nodes": {"n": {"type": "ss"}}, "system_proxy_route": "R",
    "routes": [{"name": "R", "mode": "单节点", "nodes": ["n"], "exit": "n", "expected": "US"}]})";
  // The source would answer true, so false here shows that it was not consulted.
  EXPECT_FALSE(view(routed).get("claude_routing_conflict")->as_bool());  // no smart routing stored
  EXPECT_TRUE(asked.empty());
  // Inserted just before the closing brace, which keeps the text valid JSON and the route
  // unchanged between the two calls.
  routed.insert(routed.size() - 1, R"(, "smart_routing": {"rules": []})");
  EXPECT_TRUE(view(routed).get("claude_routing_conflict")->as_bool());
  EXPECT_EQ(asked, std::vector<std::string>{"claude:R"});
}

// The steps build on each other in one store: no value, an empty one, a real one, then the
// approval entry in both states, and at last an unreadable file.
TEST(AutostartState, RunValueAndStartupApproval) {
  crypto::testing::TempDir dir;
  platform::RegistryStore registry(platform::hive_files_in(dir.path()));
  EXPECT_EQ(dump(autostart_state(registry)), "false");
  auto put = [&](std::string_view key, std::vector<std::uint8_t> bytes, std::uint32_t type) {
    // A failed ASSERT leaves only this lambda, not the test, so the checks after it would still
    // run.
    ASSERT_TRUE(registry.set_value(platform::Hive::CurrentUser, key, platform::kAutostartValueName,
                                   platform::RawValue{std::move(bytes), type}, true));
  };
  // A text of nothing but its terminator counts as no entry.
  put(platform::kRunKey, {0, 0}, 1);
  EXPECT_EQ(dump(autostart_state(registry)), "false");
  put(platform::kRunKey, {'x', 0, 0, 0}, 1);
  EXPECT_EQ(dump(autostart_state(registry)), "true");
  // The Run value from the step before is still there, so only the approval entry turns the answer
  // to false; the next step turns it back.
  put(platform::kStartupApprovedKey, {3, 0, 0}, 3);
  EXPECT_EQ(dump(autostart_state(registry)), "false");
  put(platform::kStartupApprovedKey, {2, 0, 0}, 3);
  EXPECT_EQ(dump(autostart_state(registry)), "true");
  // Spoils the file behind the store, so the read fails with an error other than not found and the
  // answer is null instead of false.
  std::ofstream(dir.path() / "HKCU.json") << "not json";
  EXPECT_EQ(dump(autostart_state(registry)), "null");
}

}  // namespace
}  // namespace tarvel::api
