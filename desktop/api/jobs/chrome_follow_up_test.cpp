#include "desktop/api/jobs/chrome_follow_up.h"

#include <gtest/gtest.h>

#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/jobs/watchdog.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::parse;

// A follow state that is still valid, Chrome running on US, and the icon retry scripted.
struct ChromeFollowUp : ::testing::Test {
  double wall = 1'700'000'000.0;
  std::shared_ptr<StandIns> stand_ins = std::make_shared<StandIns>(
      parse(R"({"chrome_follow_state": {"value": {"exit_country": "US", "expires_at": 1700000600.0}},
                "chrome_session_country": {"value": {"state_code": 0, "country": "US"}}})"));
  std::shared_ptr<DesktopApi> api = [this] {
    StandInOptions options;
    options.wall_clock = [this] { return wall; };
    return desktop_api_on_stand_ins(parse(R"({"nodes": {}, "routes": []})"), stand_ins, std::move(options));
  }();
  WatchdogState state;

  std::size_t calls_of(std::string_view op) {
    std::size_t count = 0;
    for (const auto& call : stand_ins->take_calls()) count += call.get("op")->as_string() == op ? 1 : 0;
    return count;
  }
  std::pair<std::optional<bool>, std::string> session() {
    std::lock_guard running(api->chrome.running_mutex);
    std::lock_guard country(api->chrome.chrome_session_reading_mutex);
    return {api->chrome.running, api->chrome.chrome_session_reading.country};
  }
};

TEST_F(ChromeFollowUp, ALongTaskHoldingTheSlotStopsNeitherTheIconRetryNorTheSessionRefresh) {
  ASSERT_TRUE(try_take_operation_slot(api->operation_slot));
  state.icon_next_at = wall;
  state.session_next_at = wall;
  ASSERT_TRUE(retry_chrome_icon(state, *api, wall));
  EXPECT_EQ(calls_of("retry_pending_chrome_shortcut"), 1u);
  EXPECT_EQ(state.icon_next_at, wall + 15);
  read_chrome_session(state, *api, wall);
  EXPECT_EQ(session(), (std::pair<std::optional<bool>, std::string>{true, "US"}));
  EXPECT_EQ(state.session_next_at, wall + 5);
  // Both gates are free again for the next turn.
  EXPECT_FALSE(state.icon_gate->busy);
  EXPECT_FALSE(state.session_gate->busy);
  release_operation_slot(api->operation_slot);
}

TEST_F(ChromeFollowUp, AStepWhoseGateIsSetSkipsItsTurn) {
  state.icon_next_at = wall;
  state.session_next_at = wall;
  ASSERT_TRUE(try_enter_busy_gate(*state.icon_gate));
  ASSERT_TRUE(try_enter_busy_gate(*state.session_gate));
  ASSERT_TRUE(retry_chrome_icon(state, *api, wall));
  read_chrome_session(state, *api, wall);
  EXPECT_EQ(calls_of("retry_pending_chrome_shortcut"), 0u);
  EXPECT_EQ(session(), (std::pair<std::optional<bool>, std::string>{std::nullopt, ""}));
  // A skipped icon step is due again at once; it runs when its gate is released.
  release_busy_gate(*state.icon_gate);
  ASSERT_TRUE(retry_chrome_icon(state, *api, wall + 1));
  EXPECT_EQ(calls_of("retry_pending_chrome_shortcut"), 1u);
  release_busy_gate(*state.session_gate);
}

}  // namespace
}  // namespace tarvel::api
