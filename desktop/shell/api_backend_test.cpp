#include "desktop/shell/api_backend.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/api/snapshot/status_cache.h"
#include "desktop/settings/data_dir.h"
#include "tests/helpers/child_process.h"

namespace tarvel::shell {
namespace {

std::string text(const json::Value& value) { return json::compact_json(value, {}); }

std::vector<std::string> ops(const json::Array& calls) {
  std::vector<std::string> names;
  for (const auto& call : calls) names.push_back(call.as_object().find("op")->as_string());
  return names;
}

// The calls of the window, the engine's stop and the registration, each with its arguments.
std::vector<std::string> quit_ops(const json::Array& calls) {
  static const std::set<std::string, std::less<>> kept{"stop", "quit_request", "restart_request", "register_restart"};
  std::vector<std::string> out;
  for (const auto& call : calls) {
    const std::string& op = call.get("op")->as_string();
    if (!kept.contains(op)) continue;
    const json::Array& args = call.get("args")->as_array();
    out.push_back(args.empty() ? op : op + " " + text(*call.get("args")));
  }
  return out;
}

api::StandInOptions running_real(std::set<std::string, std::less<>> real) {
  api::StandInOptions options;
  options.real_handlers = std::move(real);
  return options;
}

struct World {
  explicit World(std::string_view script = "{}", std::set<std::string, std::less<>> real = {})
      : data(dir.path()),
        stand_ins(std::make_shared<api::StandIns>(json::parse_json_text(script).value())),
        api(api::desktop_api_on_stand_ins(json::Value(json::Object{{"ui_preferences", json::Object{}}}), stand_ins,
                                          running_real(std::move(real)))) {}
  testing::TempDir dir;
  settings::ScopedDataDirOverride data;
  std::shared_ptr<api::StandIns> stand_ins;
  std::shared_ptr<api::DesktopApi> api;
  ApiBackend backend{api, [] { return false; }};
};

bool eventually(const std::function<bool()>& done, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The core runs; the registration follows every action; a start takes a while.
constexpr std::string_view kRunningCore =
    R"({"seed": {"engine": {"core_running": true}, "restart_mode": "Idle"}, "start_routes": {"sleep_ms": 1500}})";

TEST(ApiBackend, TrayQuitIsRefusedWhileAnActionHoldsTheSlotAndStopsTheCoreFirstOtherwise) {
  World world(kRunningCore, {"request_quit"});
  world.backend.attach_window(std::make_shared<api::RecordingShell>(world.stand_ins));
  std::jthread slow([&] { world.backend.call("start", json::Value()); });
  ASSERT_TRUE(eventually([&] { return api::running_action(*world.api) == "start"; }, 10));
  world.stand_ins->take_calls();
  // The tray's 退出 sends a null payload.
  EXPECT_EQ(text(world.backend.call("quit", json::Value())),
            R"({"ok":false,"error":"另一项操作正在进行，请稍后重试。"})");
  EXPECT_FALSE(world.api->quitting());
  EXPECT_EQ(quit_ops(world.stand_ins->take_calls()), std::vector<std::string>{});
  slow.join();

  world.stand_ins->take_calls();
  EXPECT_EQ(text(world.backend.call("quit", json::Value())), R"({"ok":true,"value":null})");
  EXPECT_TRUE(world.api->quitting());
  // The core stops before the window is asked to end; the registration follows the stop.
  EXPECT_EQ(quit_ops(world.stand_ins->take_calls()),
            (std::vector<std::string>{"stop", "quit_request", R"(register_restart ["Idle"])"}));
}

TEST(ApiBackend, QuitAndRestartRepliesThroughTheActionEntry) {
  struct Case {
    const char* name;
    const char* script;
    bool window;
    const char* action;
    const char* payload;
    const char* reply;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {"a stop that fails keeps the application", R"({"seed": {"engine": {"core_running": true}}, "stop": {"error": ["refused", "停不下来"]}})",
       true, "quit", "{}", R"({"ok":false,"error":"停不下来"})", {"stop"}},
      {"no window yet: nothing to end", "{}", false, "quit", "null", R"({"ok":true,"value":null})", {}},
      {"restart resuming the proxy", "{}", true, "restart", R"({"enable_proxy": true})", R"({"ok":true,"value":null})",
       {"restart_request [true]"}},
      {"restart: only true resumes the proxy", "{}", true, "restart", R"({"enable_proxy": "yes"})",
       R"({"ok":true,"value":null})", {"restart_request [false]"}},
      {"restart before the window", "{}", false, "restart", "{}",
       R"({"ok":false,"error":"当前启动方式不支持重启，请完全退出后重新打开。"})", {}},
  };
  for (const Case& c : cases) {
    World world(c.script, {"request_quit", "restart_app"});
    if (c.window) world.backend.attach_window(std::make_shared<api::RecordingShell>(world.stand_ins));
    world.stand_ins->take_calls();
    EXPECT_EQ(text(world.backend.call(c.action, json::parse_json_text(c.payload).value())), c.reply) << c.name;
    EXPECT_EQ(quit_ops(world.stand_ins->take_calls()), c.ops) << c.name;
    // None of these ends the application's run.
    EXPECT_FALSE(world.api->quitting()) << c.name;
  }
}

TEST(ApiBackend, SnapshotReadsTheStateObject) {
  World world;
  world.backend.set_status_message("已保存");
  json::Value snapshot = world.backend.snapshot({});
  const json::Object& members = snapshot.as_object();
  EXPECT_EQ(members.find("message")->as_string(), "已保存");
  EXPECT_EQ(members.find("home")->as_string(), world.dir.path());
  EXPECT_FALSE(members.find("running")->as_bool());
  EXPECT_EQ(members.find("busy")->as_string(), "");
  EXPECT_TRUE(members.find("ui_preferences")->is_object());
}

TEST(ApiBackend, ShutdownTakesTheSlotStopsTheCoreAndGivesTheSlotBack) {
  World world;
  world.stand_ins->take_calls();
  world.backend.shutdown_scheduler();
  EXPECT_TRUE(world.api->quitting());
  // Quitting keeps every later action out; the slot itself is given back at the end.
  EXPECT_FALSE(world.api->operation_slot.taken);
  std::vector<std::string> names = ops(world.stand_ins->take_calls());
  EXPECT_NE(std::find(names.begin(), names.end(), "stop"), names.end());
}

TEST(ApiBackend, TheTrayTunMarkIsTunCaptureOfAnyScope) {
  struct Case {
    const char* name;
    const char* engine;
    bool tun;
  };
  // A network profile's default gives application capture the scope "apps": the core then
  // captures bound programs through TUN although it does not capture the whole machine.
  const Case cases[] = {
      {"capture of bound programs", R"({"core_running": true, "app_binding_active": true, "captures_all": false})", true},
      {"capture of the whole machine", R"({"core_running": true, "app_binding_active": true, "captures_all": true})", true},
      {"a core without capture", R"({"core_running": true, "app_binding_active": false, "captures_all": true})", false},
      {"no core", R"({"core_running": false, "app_binding_active": true, "captures_all": true})", false},
  };
  for (const Case& c : cases) {
    World world(fmt::format(R"({{"seed": {{"engine": {}}}}})", c.engine), {"set_tray_mode"});
    EXPECT_EQ(world.backend.refresh_restart_registration().tun, c.tun) << c.name;
    if (!c.tun) continue;
    // A click on a mark that is on switches the capture off, as the mark promised.
    world.stand_ins->take_calls();
    world.backend.call("tray_mode", json::parse_json_text(R"({"mode": "tun"})").value());
    json::Array calls = world.stand_ins->take_calls();
    std::vector<std::string> guard;
    for (const auto& call : calls) {
      const std::string& op = call.get("op")->as_string();
      if (op == "set_guard_switches" || op == "prepare_guard_service") guard.push_back(op + " " + text(*call.get("args")));
    }
    EXPECT_EQ(guard, std::vector<std::string>{R"(set_guard_switches [{"enabled":false,"tun":true}])"}) << c.name;
  }
}

TEST(ApiBackend, TheTrayJobRunsAtStartThenEachSecondUntilShutdown) {
  World world;
  {
    std::lock_guard lock(world.api->status_cache_mutex);
    world.api->status_cache = std::make_shared<const api::StatusReadings>();
  }
  auto calls = std::make_shared<std::atomic<int>>(0);
  // Only the first refresh changes the tray.
  world.backend.start_scheduler([calls] { return ++*calls == 1; });
  world.backend.start_scheduler([] { return true; });  // a second start is ignored
  ASSERT_TRUE(eventually([&] { return *calls >= 1; }, 10));
  // The changed refresh empties the status cache (the scheduler itself takes the change
  // message that comes with it).
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(world.api->status_cache_mutex);
    return world.api->status_cache == nullptr;
  }, 10));
  {
    std::lock_guard lock(world.api->status_cache_mutex);
    world.api->status_cache = std::make_shared<const api::StatusReadings>();
  }
  // The period and the watchdog's first guard reading, a second after the start, which
  // announces a change, make the tray due again; how the change wakes fall against the
  // period is up to the threads, so only the count is waited for.
  ASSERT_TRUE(eventually([&] { return *calls >= 4; }, 20));
  // From here only the period makes it due: about one refresh a second, not a spin.
  int before = *calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  int ran = *calls - before;
  EXPECT_GE(ran, 1);
  EXPECT_LE(ran, 4);
  // Unchanged refreshes leave the cache alone.
  {
    std::lock_guard lock(world.api->status_cache_mutex);
    EXPECT_NE(world.api->status_cache, nullptr);
  }
  world.backend.shutdown_scheduler();
  int stopped_at = *calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(*calls, stopped_at);
}

}  // namespace
}  // namespace tarvel::shell
