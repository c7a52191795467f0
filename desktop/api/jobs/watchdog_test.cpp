#include "desktop/api/jobs/watchdog.h"

#include <thread>

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

struct Watchdog : ::testing::Test {
  double now = 1000.0;
  double wall = 1'700'000'000.0;
  std::shared_ptr<StandIns> stand_ins = std::make_shared<StandIns>(
      parse(R"({"seed": {"engine": {"core_running": true, "core_exited": true, "core_pid": 41, "core_exit_code": -9,
                                    "last_start_request": {"routes": [], "nodes": {}}}},
                "verify_recovery": {"value": "内核已恢复，正在重新核验链路。"}})"));
  std::shared_ptr<DesktopApi> api = [this] {
    StandInOptions options;
    options.clock = [this] { return now; };
    options.wall_clock = [this] { return wall; };
    return desktop_api_on_stand_ins(parse(R"({"nodes": {}, "routes": []})"), stand_ins, std::move(options));
  }();
  std::vector<std::string> lines;
  log::Sink previous = log::set_sink([this](const log::Record& record) {
    if (record.target == "tarvel.timeline") lines.push_back(record.message);
  });
  ~Watchdog() override { log::set_sink(previous); }

  std::vector<std::string> ops() {
    std::vector<std::string> names;
    for (const auto& call : stand_ins->take_calls()) {
      std::string op = call.get("op")->as_string();
      if (op != "set_status_message") names.push_back(op);
    }
    return names;
  }
  std::string message() {
    std::lock_guard lock(api->status_message_mutex);
    return api->status_message;
  }
};

TEST_F(Watchdog, ThreeRestartsInTenMinutesThenTheCoreIsLeftStopped) {
  const double exits[] = {0, 100, 200, 300};
  const char* counts[] = {"0", "1", "2", "3"};
  for (int i = 0; i < 4; ++i) {
    now = 1000.0 + exits[i];
    api->last_health_check.store(5.0);
    restart_exited_core(*api);
    EXPECT_EQ(lines.back(), std::string("内核异常退出 · PID 41 · 退出码 -9 · 最近重启 ") + counts[i] + " 次");
    if (i < 3) {
      EXPECT_EQ(ops(), (std::vector<std::string>{"restart", "verify_recovery"})) << i;
      EXPECT_EQ(message(), "内核已恢复，正在重新核验链路。");
      EXPECT_EQ(api->last_health_check.load(), sys::kNever);
      EXPECT_EQ(api->route_generation.load(), static_cast<std::uint64_t>(i + 1));
    }
  }
  EXPECT_EQ(ops(), (std::vector<std::string>{"stop"}));
  EXPECT_EQ(message(), "内核反复退出，已停止自动重启。请导出诊断包。");
  EXPECT_FALSE(api->operation_slot.taken);
  // Once the first restart is ten minutes old, an exit is restarted again.
  now = 1000.0 + 600.0;
  restart_exited_core(*api);
  EXPECT_EQ(lines.back(), "内核异常退出 · PID 41 · 退出码 -9 · 最近重启 2 次");
  EXPECT_EQ(ops(), (std::vector<std::string>{"restart", "verify_recovery"}));
}

TEST_F(Watchdog, AnExitIsLeftWhileTheSlotIsTakenAndFailuresGiveOneMessage) {
  ASSERT_TRUE(try_take_operation_slot(api->operation_slot));
  restart_exited_core(*api);
  EXPECT_TRUE(lines.empty());
  release_operation_slot(api->operation_slot);

  stand_ins->set(parse(R"({"restart": {"error": ["io", "端口被占用"]}})").as_object());
  stand_ins->set_engine_member("core_pid", nullptr);
  stand_ins->set_engine_member("core_exit_code", nullptr);
  restart_exited_core(*api);
  EXPECT_EQ(lines, (std::vector<std::string>{"内核异常退出 · PID 未知 · 退出码 未知 · 最近重启 0 次", "内核重启失败"}));
  EXPECT_EQ(message(), "内核恢复失败，请检查配置后手动启动。");
  stand_ins->set_engine_member("core_exited", false);
  lines.clear();
  restart_exited_core(*api);
  EXPECT_TRUE(lines.empty());
}

TEST_F(Watchdog, TheGuardStatusIsReadEveryMinuteOrEveryTwoSecondsWhileFast) {
  struct Step {
    double wall;
    double fast_until;
    bool slot_free;
    bool reads;
  };
  const Step steps[] = {
      {1'700'000'000.0, sys::kNever, true, true},  // never read yet
      {1'700'000'059.0, sys::kNever, true, false},
      {1'700'000'060.0, sys::kNever, false, false},  // due, but a user action holds the slot
      {1'700'000'060.5, sys::kNever, true, true},
      {1'700'000'062.0, 1'700'000'100.0, true, false},
      {1'700'000'062.6, 1'700'000'100.0, true, true},
  };
  for (const auto& step : steps) {
    wall = step.wall;
    api->guard_service_wait_until.store(step.fast_until);
    if (!step.slot_free) {
      ASSERT_TRUE(try_take_operation_slot(api->operation_slot));
    }
    EXPECT_TRUE(refresh_guard_status(*api).has_value());
    if (!step.slot_free) release_operation_slot(api->operation_slot);
    std::vector<std::string> called = ops();
    EXPECT_EQ(!called.empty() && called.front() == "guard_status_report", step.reads) << step.wall;
  }
  std::lock_guard lock(api->last_guard_status_mutex);
  EXPECT_EQ(dump(*api->last_guard_status->get("checked_at")), "1700000062.6");
}

TEST_F(Watchdog, TheRouteMonitorStartsOnlyWhenDue) {
  struct Case {
    const char* settings;
    bool running;
    bool adapter;
    const char* proxy;
    double last_check;
    bool checking;
    bool starts;
  };
  const Case cases[] = {
      {"{}", true, true, "", sys::kNever, false, true},  // a new document: on, as the settings view shows it
      {R"({"monitor_enabled": null})", true, true, "", sys::kNever, false, false},
      {R"({"monitor_enabled": false})", true, true, "", sys::kNever, false, false},
      {R"({"monitor_enabled": {}})", true, true, "", sys::kNever, false, false},
      {R"({"monitor_enabled": true})", true, true, "", sys::kNever, false, true},
      {R"({"monitor_enabled": "on"})", true, false, "127.0.0.1:7901", sys::kNever, false, true},
      {R"({"monitor_enabled": [0]})", true, true, "", 900.0, false, true},
      {R"({"monitor_enabled": 0})", true, true, "", sys::kNever, false, false},
      {R"({"monitor_enabled": ""})", true, true, "", sys::kNever, false, false},
      {R"({"monitor_enabled": []})", true, true, "", sys::kNever, false, false},
      {R"({"monitor_enabled": true})", true, true, "", 941.0, false, false},  // 59 s since the last check
      {R"({"monitor_enabled": true})", true, true, "", sys::kNever, true, false},
      {R"({"monitor_enabled": true})", false, true, "", sys::kNever, false, false},
      {R"({"monitor_enabled": true})", true, false, "", sys::kNever, false, false},  // system proxy switched off by the user
      {R"({"monitor_enabled": 1})", true, false, "127.0.0.1:7900", 940.0, false, true},  // exactly 60 s
  };
  for (const auto& c : cases) {
    stand_ins->set_engine_member("core_running", c.running);
    stand_ins->set_engine_member("app_binding_active", c.adapter);
    stand_ins->set_engine_member("system_proxy", c.proxy);
    api->last_health_check.store(c.last_check);
    api->health_check_running.store(c.checking);
    WatchdogState state;
    start_route_monitor(state, *api, parse(c.settings));
    EXPECT_EQ(state.route_monitor != nullptr, c.starts) << c.settings << " " << c.last_check;
    // A monitor still running keeps the next one from starting.
    if (state.route_monitor) {
      // The monitor thread ends by itself once its check is dispatched.
      auto started = state.route_monitor;
      for (int i = 0; i < 500 && !started->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(started->load());
      auto kept = std::make_shared<std::atomic<bool>>(false);
      state.route_monitor = kept;
      start_route_monitor(state, *api, parse(c.settings));
      EXPECT_EQ(state.route_monitor, kept);
    }
  }
}

TEST_F(Watchdog, TheRouteMonitorSendsTheScheduledCheckOnItsOwnThread) {
  stand_ins->set_engine_member("core_running", true);
  stand_ins->set_engine_member("system_proxy", "127.0.0.1:7900");
  api->last_health_check.store(sys::kNever);
  stand_ins->take_calls();
  WatchdogState state;
  start_route_monitor(state, *api, parse(R"({"monitor_enabled": true})"));
  ASSERT_NE(state.route_monitor, nullptr);
  for (int i = 0; i < 500 && !state.route_monitor->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  json::Array sent;
  for (const auto& call : stand_ins->take_calls()) {
    if (*call.get("op") == json::Value("check_routes_health")) sent.push_back(call);
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(dump(sent[0]), R"({"op": "check_routes_health", "args": [{"scheduled": true}]})");
}

}  // namespace
}  // namespace tarvel::api
