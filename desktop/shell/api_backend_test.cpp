#include "desktop/shell/api_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/json/compact.h"
#include "desktop/api/door/operation_slot.h"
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

struct World {
  World() : data(dir.path()) {}
  testing::TempDir dir;
  settings::ScopedDataDirOverride data;
  std::shared_ptr<api::StandIns> stand_ins = std::make_shared<api::StandIns>(json::Value(json::Object{}));
  std::shared_ptr<api::DesktopApi> api =
      api::desktop_api_on_stand_ins(json::Value(json::Object{{"ui_preferences", json::Object{}}}), stand_ins);
  ApiBackend backend{api, [] { return false; }};
};

TEST(ApiBackend, WindowActionsGoToTheWindowAndTheRestToTheActionEntry) {
  World world;
  // Before the window exists a restart cannot be carried out.
  EXPECT_EQ(text(world.backend.call("restart", json::Value(json::Object{}))),
            R"({"ok":false,"error":"当前启动方式不支持重启，请完全退出后重新打开。"})");
  world.backend.attach_window(std::make_shared<api::RecordingShell>(world.stand_ins));
  world.stand_ins->take_calls();
  EXPECT_EQ(text(world.backend.call("quit", json::Value())), R"({"ok":true,"value":null})");
  EXPECT_EQ(text(world.backend.call("restart", json::Value(json::Object{{"enable_proxy", true}}))),
            R"({"ok":true,"value":null})");
  // Attaching the window starts the update check on a thread of its own, which may record
  // its call among these.
  std::vector<std::string> window_ops = ops(world.stand_ins->take_calls());
  std::erase(window_ops, "check_update");
  EXPECT_EQ(window_ops, (std::vector<std::string>{"quit_request", "restart_request"}));
  EXPECT_EQ(text(world.backend.call("no_such_action", json::Value())), R"({"ok":false,"error":"未知操作"})");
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

bool eventually(const std::function<bool()>& done, int seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(ApiBackend, TheTrayJobRunsAtStartThenEachSecondUntilShutdown) {
  World world;
  {
    std::lock_guard lock(world.api->status_cache_mutex);
    world.api->status_cache = api::StatusReadings{};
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
    return !world.api->status_cache.has_value();
  }, 10));
  {
    std::lock_guard lock(world.api->status_cache_mutex);
    world.api->status_cache = api::StatusReadings{};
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
    EXPECT_TRUE(world.api->status_cache.has_value());
  }
  world.backend.shutdown_scheduler();
  int stopped_at = *calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(*calls, stopped_at);
}

}  // namespace
}  // namespace tarvel::shell
