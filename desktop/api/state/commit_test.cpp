#include "desktop/api/state/commit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "common/crypto/test_support.h"
#include "common/json/reader.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/data_dir.h"
#include "desktop/platform/tun_service.h"
#include "desktop/settings/test_support.h"
#include "tests/helpers/fake_tun_service.h"
#include "tests/helpers/tun_service_world.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

TEST(SelectedExitGroup, TheSystemProxyRoutesOutlet) {
  struct Case {
    const char* settings;
    const char* expected;
  };
  const Case cases[] = {
      {R"({})", "tarvel-1-exit"},
      {R"({"routes": []})", "tarvel-1-exit"},
      {R"({"routes": [{"name": "a"}, {"name": "b", "mode": "前置+VPN"}], "system_proxy_route": "b"})", "tarvel-2-entry"},
      {R"({"routes": [{"name": "a"}, {"name": "b"}], "system_proxy_route": "zz"})", "tarvel-1-exit"},
      {R"({"routes": [{"name": "a", "mode": "自定义链路", "chain": ["x"], "pools": ["g"]}]})", "tarvel-1-pick"},
  };
  for (const auto& c : cases) EXPECT_EQ(selected_exit_group(parse(c.settings)), c.expected) << c.settings;
}

TEST(CatalogCategoryIds, FromTheBuiltInCatalog) {
  auto ids = catalog_category_ids();
  EXPECT_TRUE(ids.contains("claude"));
  EXPECT_TRUE(ids.contains("mail"));
  EXPECT_FALSE(ids.contains("Claude"));
}

TEST(SettingsCommit, ActiveProfileFollowsTheDocument) {
  crypto::testing::TempDir dir;
  settings::ScopedDataDirOverride data(dir.path());
  auto stand_ins = std::make_shared<StandIns>(parse("{}"));
  StandInOptions options;
  options.real_commit = true;
  auto api = desktop_api_on_stand_ins(parse(R"({"nodes": {}, "routes": []})"), stand_ins, options);
  ASSERT_TRUE(api->commit_settings(parse(R"({"nodes": {}, "routes": [{"name": "r", "port": 1}],
      "active_profile": "p", "network_profiles": [{"id": "p"}, {"id": "q", "config": {"x": 1}}, {"name": "no id"}]})"),
                                   false, true));
  const json::Array& profiles = api->settings()->get("network_profiles")->as_array();
  ASSERT_NE(profiles[0].get("config"), nullptr);
  EXPECT_EQ(profiles[0].get("config")->get("routes")->as_array().size(), 1u);
  EXPECT_EQ(profiles[1].get("config")->get("x")->as_u64(), 1u);
  EXPECT_EQ(profiles[2].get("config"), nullptr);
  EXPECT_EQ(api->config_revision.load(), 1u);
  EXPECT_EQ(api->route_generation.load(), 0u);
}

// The engine's sessions come and go while commits send their policies: each policy goes
// over a session that stays open until it is done, or one-shot while none is held.
TEST(SettingsCommit, APolicyGoesOverTheHeldSessionOrOneShotNeverOverAClosedOne) {
  tarvel::testing::TunServiceWorld world;
  settings::ScopedDataDirOverride data(world.folder() / "data");
  tarvel::testing::FakeTunService service(world.run_dir(), world.services());
  auto answer = [&](const char* op, const char* body) {
    tarvel::testing::FakeTunService::Reply reply;
    reply.body = body;
    service.script(op, reply);
  };
  answer("service_policy", R"({"value":{"mail_verdict":true,"wfp":true}})");
  answer("guard_set", R"({"value":{"active":true,"installed":true}})");
  answer("timings", R"({"value":{}})");

  StandInOptions options;
  options.real_commit = true;
  options.real_guard_link = true;
  const char* base = R"({"nodes": {}, "routes": [{"name": "r", "port": 7890}], "system_guard_enabled": true,
      "bindings": []})";
  auto api = desktop_api_on_stand_ins(parse(base), std::make_shared<StandIns>(parse("{}")), options);

  std::atomic<bool> done{false};
  std::atomic<int> sessions{0};
  std::jthread engine([&] {
    // As the engine does: published once made, withdrawn before it is closed.
    while (!done.load()) {
      auto connection = platform::connect_tun_service();
      if (!connection) continue;
      platform::publish_running_tun_session(*connection);
      sessions.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      platform::withdraw_running_tun_session(*connection);
      (*connection)->closed.store(true);
      (*connection)->drop_pipe();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  constexpr int kCommits = 24;
  for (int i = 0; i < kCommits; ++i) {
    json::Value next = parse(base);
    next.as_object().set("bindings", parse(fmt::format(R"([{{"kind": "path", "process": "/opt/p{}", "route": "r"}}])", i)));
    auto committed = api->commit_settings(std::move(next), false, true);
    EXPECT_TRUE(committed) << i << ": " << committed.error().message;
  }
  done.store(true);
  engine.join();
  EXPECT_GT(sessions.load(), 0);
  std::size_t policies = 0;
  for (const std::string& op : service.ops()) policies += op == "guard_set" ? 1 : 0;
  EXPECT_EQ(policies, static_cast<std::size_t>(kCommits));
  EXPECT_EQ(*api->settings()->get("bindings")->as_array()[0].get("process"), json::Value("/opt/p23"));
}

}  // namespace
}  // namespace tarvel::api
