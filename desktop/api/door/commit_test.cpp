/*
 * These tests cover what goes with committing settings: naming the outlet group of the system
 * proxy route, listing the catalog's category ids, and keeping the active profile in step with the
 * committed document. The first two work on values alone; the last runs a commit in a temporary
 * data folder.
 */
#include "desktop/api/door/commit.h"

#include <gtest/gtest.h>

#include "common/crypto/test_support.h"
#include "common/json/reader.h"
#include "desktop/api/door/desktop_api.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

TEST(SelectedExitGroup, TheSystemProxyRoutesOutlet) {
  struct Case {
    const char* settings;
    const char* expected;
  };
  // The number is the chosen route's position counted from 1, so "b" in second place gives 2. A
  // missing or unknown name such as "zz" falls back to the first, even with no routes at all; mode
  // and pools decide the ending.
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
  // Declared after the folder, so the override is lifted before the folder is destroyed.
  settings::ScopedDataDirOverride data(dir.path());
  auto stand_ins = std::make_shared<StandIns>(parse("{}"));
  StandInOptions options;
  options.real_commit = true;
  auto api = desktop_api_on_stand_ins(parse(R"({"nodes": {}, "routes": []})"), stand_ins, options);
  ASSERT_TRUE(api->commit_settings(parse(R"({"nodes": {}, "routes": [{"name": "r", "port": 1}],
      "active_profile": "p", "network_profiles": [{"id": "p"}, {"id": "q", "config": {"x": 1}}, {"name": "no id"}]})"),
                                   false, true));
  const json::Array& profiles = api->settings()->get("network_profiles")->as_array();
  // Profile p came without a config and, being active, received one holding the document's single
  // route. Profile q keeps its own x, and the entry without an id gets none.
  ASSERT_NE(profiles[0].get("config"), nullptr);
  EXPECT_EQ(profiles[0].get("config")->get("routes")->as_array().size(), 1u);
  EXPECT_EQ(profiles[1].get("config")->get("x")->as_u64(), 1u);
  EXPECT_EQ(profiles[2].get("config"), nullptr);
  // One commit raises the revision once, and this one leaves the route generation alone.
  EXPECT_EQ(api->config_revision.load(), 1u);
  EXPECT_EQ(api->route_generation.load(), 0u);
}

}  // namespace
}  // namespace tarvel::api
