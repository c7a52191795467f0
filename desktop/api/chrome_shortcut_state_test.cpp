#include "desktop/api/chrome_shortcut_state.h"

#include <mutex>

#include <gtest/gtest.h>

#include "desktop/api/desktop_api.h"
#include "desktop/api/stand_ins.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

// Serves as both the application's settings and the running core's start request, so the two agree
// at the start of each test.
constexpr const char* kRunning = R"({"routes": [{"name": "r1", "port": 7891}, {"name": "r2", "port": 7892}],
                                    "system_proxy_route": "r1"})";

struct Follow : ::testing::Test {
  std::shared_ptr<StandIns> stand_ins = std::make_shared<StandIns>(
      parse(std::string(R"({"seed": {"engine": {"core_running": true, "last_start_request": )") + kRunning + "}}}"));
  std::shared_ptr<DesktopApi> api = desktop_api_on_stand_ins(parse(kRunning), stand_ins);

  // Takes the same mutex as the reader, and replaces whatever result was stored before.
  void store(settings::RouteEndpoint endpoint) {
    std::lock_guard lock(api->chrome.follow_mutex);
    api->chrome.follow = browser::ChromeRegionFollow{std::move(endpoint), parse(R"({"exit_country": "US"})")};
  }
};

TEST_F(Follow, TheResultCountsOnlyWhileItsRouteRunsWithTheSameEndpoint) {
  EXPECT_FALSE(chrome_follow_state(*api).has_value());  // nothing stored
  std::optional<settings::RouteEndpoint> now = running_route_endpoint(*api);
  ASSERT_TRUE(now.has_value());
  // The start request names r1 as the system proxy route, so port 7891 is expected and not r2's
  // 7892.
  EXPECT_EQ(now->name, "r1");
  EXPECT_EQ(now->port, 7891);
  store(*now);
  // A missing result would turn into a null value here and fail the comparison, instead of
  // throwing.
  EXPECT_EQ(dump(chrome_follow_state(*api).value_or(json::Value())), R"({"exit_country": "US"})");

  struct Case {
    const char* what;
    const char* start_request;  // the running core's start request
    bool running;
    std::uint64_t generation_raise;
  } cases[] = {
      {"the core stopped", kRunning, false, 0},
      {"the route restarted", kRunning, true, 1},
      {"another route runs", R"({"routes": [{"name": "r2", "port": 7892}], "system_proxy_route": "r2"})", true, 0},
      {"the same name on another port", R"({"routes": [{"name": "r1", "port": 7893}]})", true, 0},
      {"an unreadable port", R"({"routes": [{"name": "r1", "port": "x"}]})", true, 0},
  };
  for (const auto& c : cases) {
    // Puts back the endpoint read before the loop, so that every case starts from a stored result.
    store(*now);
    stand_ins->set_engine_member("core_running", c.running);
    stand_ins->set_engine_member("last_start_request", parse(c.start_request));
    api->route_generation.fetch_add(c.generation_raise);
    EXPECT_FALSE(chrome_follow_state(*api).has_value()) << c.what;
    // Only the endpoint of the moment decides: the stored state is left as it is.
    std::lock_guard lock(api->chrome.follow_mutex);
    EXPECT_TRUE(api->chrome.follow.has_value()) << c.what;
  }
}

TEST_F(Follow, ASeededResultBelongsToTheRouteRunningWhenItIsSeeded) {
  apply_seed(*api, *stand_ins, parse(R"({"chrome_follow_state": {"exit_country": "JP"}})").as_object());
  EXPECT_EQ(dump(chrome_follow_state(*api).value_or(json::Value())), R"({"exit_country": "JP"})");
  api->route_generation.fetch_add(1);
  // The seed took the endpoint of its own moment; a generation raised by one no longer equals it,
  // though name and port are unchanged.
  EXPECT_FALSE(chrome_follow_state(*api).has_value());
  // Seeded with no route running, it never counts.
  stand_ins->set_engine_member("core_running", false);
  apply_seed(*api, *stand_ins, parse(R"({"chrome_follow_state": {"exit_country": "JP"}})").as_object());
  stand_ins->set_engine_member("core_running", true);
  EXPECT_FALSE(chrome_follow_state(*api).has_value());
}

TEST_F(Follow, TheDefaultEnvironmentReadsTheOneStoredState) {
  DesktopApiEnvironment environment = default_environment();
  // Checked first because calling an empty std::function throws.
  ASSERT_TRUE(environment.chrome_follow_state);
  store(*running_route_endpoint(*api));
  EXPECT_EQ(dump(environment.chrome_follow_state(*api).value_or(json::Value())), R"({"exit_country": "US"})");
}

}  // namespace
}  // namespace tarvel::api
