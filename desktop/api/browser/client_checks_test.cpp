#include "desktop/api/browser/client_checks.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/api/state/desktop_api.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/core/route_runtime.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::parse;

struct ClientCheckHostReadings : ::testing::Test {
  double wall = 1'700'000'000.0;
  std::shared_ptr<StandIns> stand_ins = std::make_shared<StandIns>(parse(R"({"seed": {"engine": {"core_running": true}}})"));
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(stand_ins);
  std::shared_ptr<DesktopApi> api = [this] {
    StandInOptions options;
    options.wall_clock = [this] { return wall; };
    options.backend = backend;
    return desktop_api_on_stand_ins(parse(R"({"nodes": {}, "routes": []})"), stand_ins, std::move(options));
  }();
};

TEST_F(ClientCheckHostReadings, TheExitGuardsOkStatusAgesAfterNinetySeconds) {
  auto host = client_check_host(*api);
  EXPECT_EQ(host->raise_exit_unverified_alarm("A"), std::nullopt);
  auto exit_guard = std::make_shared<core::ExitMonitorState>();
  exit_guard->statuses = {{"A", "出口正常"}, {"B", "报警：出口 IP 不符 · 1.1.1.1"}, {"C", "出口正常"}};
  exit_guard->checked_at = {{"A", 1'700'000'000 - 90}, {"C", 1'700'000'000 - 91}};
  backend->set_monitor_states(exit_guard, nullptr);
  EXPECT_EQ(host->raise_exit_unverified_alarm("A"), "出口正常");
  EXPECT_EQ(host->raise_exit_unverified_alarm("B"), "报警：出口 IP 不符 · 1.1.1.1");
  EXPECT_EQ(host->raise_exit_unverified_alarm("C"), "报警：出口无法核验");
  EXPECT_EQ(host->raise_exit_unverified_alarm("D"), std::nullopt);
}

TEST_F(ClientCheckHostReadings, AHeldClaudeReadingKeepsTheSelectionLocked) {
  auto host = client_check_host(*api);
  EXPECT_FALSE(host->has_claude_guard());
  auto monitor = std::make_shared<core::ClaudeMonitorState>();
  monitor->config.route = "A";
  monitor->selected = "node-1";
  monitor->report = parse(R"({"fuse": "已放行"})");
  backend->set_monitor_states(nullptr, monitor);
  ASSERT_TRUE(host->has_claude_guard());
  auto loose = host->claude_guard_of(false);
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->guard.route, "A");
  EXPECT_EQ(loose->selected, "node-1");
  EXPECT_EQ(*loose->guard.last_report, parse(R"({"fuse": "已放行"})"));
  EXPECT_TRUE(monitor->control.try_lock());
  monitor->control.unlock();
  auto held = host->claude_guard_of(true);
  ASSERT_TRUE(held && held->held);
  bool free_while_held = true;
  std::thread([&] {
    free_while_held = monitor->control.try_lock();
    if (free_while_held) monitor->control.unlock();
  }).join();
  EXPECT_FALSE(free_while_held);
  held.reset();
  EXPECT_TRUE(monitor->control.try_lock());
  monitor->control.unlock();
}

}  // namespace
}  // namespace tarvel::api
