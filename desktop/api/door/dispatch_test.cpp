#include "desktop/api/door/dispatch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "common/crypto/test_support.h"
#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "desktop/api/door/long_tasks.h"
#include "desktop/api/system/update_state.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

using crypto::testing::TempDir;
using namespace std::chrono_literals;

struct Harness {
  TempDir dir;
  settings::ScopedDataDirOverride data{dir.path()};
  std::shared_ptr<StandIns> stand_ins;
  std::shared_ptr<DesktopApi> api;
  std::vector<std::string> records;
  std::vector<std::string> warnings;
  log::Sink previous_sink;

  // Handlers named in `real` run their own definitions.
  explicit Harness(std::string_view script, std::string_view settings = R"({"nodes": {}, "routes": []})",
                   std::set<std::string, std::less<>> real = {}) {
    stand_ins = std::make_shared<StandIns>(parse(script));
    StandInOptions options;
    options.real_handlers = std::move(real);
    api = desktop_api_on_stand_ins(parse(settings), stand_ins, std::move(options));
    // The exception hook and the log sink belong to the whole process and point into this object,
    // so the destructor has to take both out before the lists they write to are gone.
    settings::install_exception_hook(
        [this](std::string_view source, std::string_view reason) { records.push_back(std::string(source) + "/" + std::string(reason)); });
    previous_sink = log::set_sink([this](const log::Record& record) {
      if (record.level == log::Level::Warning) warnings.push_back(record.target + ": " + record.message);
    });
  }
  // Putting the earlier sink back lets a second harness live inside the scope of a first: the
  // inner one is destroyed first and restores the outer one's sink.
  ~Harness() {
    settings::install_exception_hook({});
    log::set_sink(previous_sink);
  }
};

// "check" serves here because its handler's argument is recorded as received: the nine falsy
// payloads must arrive as {} and the five others as they were sent.
TEST(DispatchAction, PayloadRule) {
  Harness harness(R"({})");
  json::Value falsy[] = {json::Value(), false, 0, json::Value::i64(0), -0.0, 0.0, "", json::Array{}, json::Object{}};
  for (const auto& payload : falsy) dispatch_action(*harness.api, "check", payload);
  json::Value kept[] = {std::nan(""), true, 1, "x", json::Array{0}};
  for (const auto& payload : kept) dispatch_action(*harness.api, "check", payload);
  json::Array calls = harness.stand_ins->take_calls();
  ASSERT_EQ(calls.size(), 14u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(dump(calls[i]), R"({"op": "check_routes_health", "args": [{}]})");
  // Index 9 is the first payload of the second list and 13 the last. NaN counts as true, although
  // it is a number that is not equal to itself, and [0] counts as true because it is not empty.
  EXPECT_EQ(dump(*calls[9].get("args")), "[NaN]");
  EXPECT_EQ(dump(*calls[13].get("args")), "[[0]]");
}

TEST(DispatchAction, RepliesAndFailureReports) {
  Harness harness(R"({
    "stop_routes": {"error": ["refused", "停不下来"]},
    "switch_route": {"value": {"detail": "好"}},
    "check_exit_mismatch": {"error": ["io", "超时了"]},
    "preview_local_claude": {"value": [1]}
  })");
  DesktopApi& api = *harness.api;
  EXPECT_EQ(dump(dispatch_action(api, "switch_route", json::Object{})), R"({"ok": true, "value": {"detail": "好"}})");
  EXPECT_EQ(dump(dispatch_action(api, "local_claude", json::Object{})), R"({"ok": true, "value": [1]})");
  EXPECT_TRUE(harness.records.empty());

  // Drops a wake the earlier successful action may have left, so the one expected after "stop"
  // comes from the failure.
  harness.api->change_events().change_wake()->try_receive();
  EXPECT_EQ(dump(dispatch_action(api, "stop", json::Object{})), R"({"ok": false, "error": "停不下来"})");
  // A record is the action's name and the code for the kind of error: the scripted "refused" gives
  // action_refused, and the "io" error further down gives io_error.
  EXPECT_EQ(harness.records, (std::vector<std::string>{"stop/action_refused"}));
  EXPECT_EQ(harness.warnings, (std::vector<std::string>{"tarvel.desktop: 桌面操作 stop 失败：停不下来"}));
  EXPECT_EQ(api.status_message, "停不下来");
  // The running name is cleared after a failure just as after a success.
  EXPECT_EQ(running_action(api), "");
  EXPECT_TRUE(api.change_events().change_wake()->try_receive());

  // A failing query is recorded and logged but leaves the status message and raises nothing.
  EXPECT_EQ(dump(dispatch_action(api, "ip111", json::Object{})), R"({"ok": false, "error": "超时了"})");
  EXPECT_EQ(harness.records.back(), "ip111/io_error");
  EXPECT_EQ(harness.warnings.back(), "tarvel.desktop: 桌面操作 ip111 失败：超时了");
  EXPECT_EQ(api.status_message, "停不下来");
  EXPECT_FALSE(api.change_events().change_wake()->try_receive());

  // Query names match exactly: "logs" answers, its capitals are unknown.
  EXPECT_EQ(dispatch_action(api, "logs", json::Object{}).get("ok"), json::Value(true));
  EXPECT_EQ(dump(dispatch_action(api, "LOGS", json::Object{})), R"({"ok": false, "error": "未知操作"})");
}

TEST(DispatchAction, DeleteNodeAndLandedProfileActions) {
  Harness harness(R"({})");
  dispatch_action(*harness.api, "delete_node", parse(R"({"name": "n1"})"));
  // A payload without a name still reaches the handler, as a list holding one null.
  dispatch_action(*harness.api, "delete_node", parse(R"({"x": 1})"));
  EXPECT_EQ(dump(harness.stand_ins->take_calls()),
            R"([{"op": "delete_nodes", "args": [{"names": ["n1"]}]}, {"op": "delete_nodes", "args": [{"names": [null]}]}])");
  json::Value reply = dispatch_action(*harness.api, "save_profile", parse(R"({"name": "家里"})"));
  EXPECT_TRUE(json::truthy(reply.get("ok"))) << dump(reply);
  EXPECT_EQ(harness.api->config_revision.load(), 1u);
  ASSERT_NE(harness.api->settings()->get("network_profiles"), nullptr);
}

TEST(DispatchAction, DeleteNodesRepliesWhatTheCommitAsks) {
  // The only route uses n2 at both ends, so n1 can be deleted without touching a route.
  // app_capture is on, which is what makes the rights matter once the core is running.
  constexpr std::string_view kSettings = R"({"nodes": {"n1": {}, "n2": {}}, "app_capture": true,
      "routes": [{"name": "R", "port": 7890, "entry": "n2", "exit": "n2"}]})";
  struct Case {
    const char* name;
    const char* seed;
    const char* reply;
  };
  const Case cases[] = {
      {"stopped: committed at once", R"({"engine": {"core_running": false}})", R"({"ok": true, "value": null})"},
      {"running with capture and no rights: the page offers elevation",
       R"({"engine": {"core_running": true}, "admin": false, "tun_service_state": "stopped", "can_relaunch_elevated": true})",
       R"({"ok": true, "value": {"elevation_required": true}})"},
      {"the same without an elevated relaunch: the TUN switch is named",
       R"({"engine": {"core_running": true}, "admin": false, "tun_service_state": "stopped", "can_relaunch_elevated": false})",
       R"({"ok": true, "value": {"detail": "应用接管已保存，打开顶栏的「TUN」开关后生效。"}})"},
      {"running with rights", R"({"engine": {"core_running": true}, "admin": true})", R"({"ok": true, "value": null})"},
  };
  for (const Case& c : cases) {
    // Doubled braces are literal ones for fmt: with the seed {"admin": true} the script becomes
    // {"seed": {"admin": true}}. delete_nodes runs its real definition so that the commit's answer
    // reaches the reply.
    Harness harness(fmt::format(R"({{"seed": {}}})", c.seed), kSettings, {"delete_nodes"});
    EXPECT_EQ(dump(dispatch_action(*harness.api, "delete_node", parse(R"({"name": "n1"})"))), c.reply) << c.name;
    // The node is gone in all four rows: even when the reply asks for elevation, the settings have
    // already been changed.
    EXPECT_EQ(dump(*harness.api->settings()->get("nodes")), R"({"n2": {}})") << c.name;
  }
}

// "reputation" and "platform_check" share a lane and "stage_update" has another, so during the
// first task the second is refused and the third runs.
TEST(DispatchAction, LaneBusyUntilTheReplyIsBuilt) {
  Harness harness(R"({"check_reputation": {"sleep_ms": 300, "value": 1}})");
  std::jthread first([&] { dispatch_action(*harness.api, "reputation", json::Object{}); });
  // Gives the first task time to take its lane; it then stays there for about 200 ms more.
  std::this_thread::sleep_for(100ms);
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(dump(dispatch_action(*harness.api, "platform_check", json::Object{})),
            R"({"ok": false, "error": "这项操作正在进行，请稍候。"})");
  // Answering within 50 ms shows that the refusal did not wait for the running task.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 50ms);
  EXPECT_EQ(dump(dispatch_action(*harness.api, "stage_update", json::Object{})), R"({"ok": true, "value": null})");
  first.join();
  EXPECT_EQ(dump(dispatch_action(*harness.api, "platform_check", json::Object{})), R"({"ok": true, "value": null})");
  // A busy lane is an ordinary answer and not a failure, so it leaves no exception record.
  EXPECT_TRUE(harness.records.empty());
}

TEST(OperationSlot, TimedTake) {
  OperationSlot slot;
  // The two numbers are the longest wait in seconds and nanoseconds. With no wait at all, a free
  // slot is still taken; 100'000'000 below is a tenth of a second.
  EXPECT_TRUE(take_slot_within(slot, 0, 0));
  auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(take_slot_within(slot, 0, 100'000'000));
  auto waited = std::chrono::steady_clock::now() - begun;
  // The lower bound leaves 5 ms for clock differences and the upper one allows for a slow machine.
  EXPECT_GE(waited, 95ms);
  EXPECT_LT(waited, 300ms);

  // Released during the wait, the waiting take gets it at the release.
  std::jthread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release_operation_slot(slot);
  });
  begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(take_slot_within(slot, 1, 0));
  // The take may wait a whole second but the release comes after 50 ms, so finishing within 500 ms
  // shows that the release woke it and not the end of its wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 500ms);
  releaser.join();

  // Two waiters, one release: exactly one of them wins.
  std::atomic<int> won{0};
  {
    // The slot is still held from the take above, so both threads have to wait. After the one
    // release at 100 ms the winner keeps the slot and the other runs out its 400 ms.
    std::jthread a([&] { won += take_slot_within(slot, 0, 400'000'000) ? 1 : 0; });
    std::jthread b([&] { won += take_slot_within(slot, 0, 400'000'000) ? 1 : 0; });
    std::this_thread::sleep_for(100ms);
    release_operation_slot(slot);
  }
  EXPECT_EQ(won.load(), 1);
}

TEST(OperationSlot, AcquireGivesUpBehindANamedHolderAndWhenQuitting) {
  Harness harness(R"({})");
  DesktopApi& api = *harness.api;
  // begin_operation takes the slot and also sets the running name. It is the name that makes the
  // next attempt give up early and not wait its turn.
  auto guard = begin_operation(api, "subscribe");
  ASSERT_TRUE(guard);
  EXPECT_EQ(running_action(api), "subscribe");
  auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(acquire_operation_slot(api, SlotMode::quick));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 300ms);
  end_operation(api, std::move(*guard));
  EXPECT_EQ(running_action(api), "");

  // An unnamed holder is waited for, until the application quits.
  ASSERT_TRUE(take_slot_within(api.operation_slot, 0, 0));
  // Taking the scheduler's stop is what makes the state count as quitting. The slot itself is
  // never released here, so only quitting can end the wait below.
  std::jthread quitter([&] {
    std::this_thread::sleep_for(200ms);
    api.take_scheduler_stop();
  });
  begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(acquire_operation_slot(api, SlotMode::long_task));
  auto waited = std::chrono::steady_clock::now() - begun;
  // At least 180 ms shows that it really waited behind the unnamed holder, and less than 500 ms
  // that quitting at 200 ms ended the wait.
  EXPECT_GE(waited, 180ms);
  EXPECT_LT(waited, 500ms);
  auto refused = begin_operation(api, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "另一项操作正在进行，请稍后重试。");
}

TEST(OperationSlot, ConfigurationId) {
  Harness harness(R"({})", R"({"nodes": {}, "routes": [], "ui_preferences": {"configuration_id": "a"}})");
  struct Case {
    const char* earlier;
    bool ok;
  };
  // Once the current settings have an id, the earlier document must carry the same one: no id,
  // another id and a number in its place are all refused.
  const Case cases[] = {
      {R"({"ui_preferences": {"configuration_id": "a"}})", true},
      {R"({})", false},
      {R"({"ui_preferences": {"configuration_id": "b"}})", false},
      {R"({"ui_preferences": {"configuration_id": 1}})", false},
  };
  for (const auto& c : cases) {
    auto checked = check_configuration_id(*harness.api, parse(c.earlier));
    EXPECT_EQ(checked.has_value(), c.ok) << c.earlier;
    if (!checked) {
      EXPECT_EQ(checked.error().message, "配置已更换，请重试。");
    }
  }
  // When the current settings have no id there is nothing to compare, so even an earlier document
  // with an id of the wrong type passes.
  Harness without(R"({})");
  EXPECT_TRUE(check_configuration_id(*without.api, parse(R"({"ui_preferences": {"configuration_id": 2}})")));
}

TEST(OperationSlot, StatusMessageReplacedAndAnnounced) {
  Harness harness(R"({})");
  set_status_message(*harness.api, "已保存");
  EXPECT_TRUE(harness.api->change_events().change_wake()->try_receive());
  // Clearing the message is a change like any other: the empty text replaces the old one and is
  // announced.
  set_status_message(*harness.api, "");
  EXPECT_EQ(harness.api->status_message, "");
  EXPECT_TRUE(harness.api->change_events().change_wake()->try_receive());
}

TEST(RestartRegistration, OnlyOnceRegisteredAndNotOnAnUnknownProxy) {
  // No restart_mode is seeded here, so nothing was registered before, and the sync does not make a
  // first registration by itself.
  Harness unregistered(R"({"seed": {"engine": {"core_running": true}}})");
  sync_restart_registration(*unregistered.api);
  EXPECT_EQ(dump(unregistered.stand_ins->take_calls()), "[]");

  Harness registered(R"({"seed": {"engine": {"core_running": true, "system_proxy": "127.0.0.1:1"}, "restart_mode": "Idle"}})");
  // With an unknown proxy reading the resume_proxy value would be a guess, so the earlier
  // registration is left as it is.
  sync_restart_registration(*registered.api, RunningState{true, ProxyReading::unknown, false});
  EXPECT_EQ(dump(registered.stand_ins->take_calls()), "[]");
  // Without a given state the function reads it itself. The core runs and the proxy is on, hence
  // resume_proxy true and resume_app_capture false.
  sync_restart_registration(*registered.api);
  EXPECT_EQ(dump(registered.stand_ins->take_calls()),
            R"([{"op": "register_restart", "args": [{"Start": {"resume_proxy": true, "resume_app_capture": false}}]}])");
}

// Counts only the registrations, since a refresh also asks about the system proxy. It empties the
// recorded calls, so a second count starts from zero.
std::size_t registrations(StandIns& stand_ins) {
  std::size_t count = 0;
  for (const auto& call : stand_ins.take_calls()) count += call.get("op")->as_string() == "register_restart";
  return count;
}

TEST(RestartRegistration, TheShellsRefreshTakesTheSlotOrOnlyReads) {
  // The proxy question takes a while, so two refreshes overlap.
  Harness harness(R"({"seed": {"engine": {"core_running": true, "system_proxy": "127.0.0.1:1"}, "restart_mode": "Idle"},
                      "check_system_proxy": {"sleep_ms": 300, "value": "127.0.0.1:1"}})");
  DesktopApi& api = *harness.api;
  auto on = [](const RunningState& state) { return state.core_running && state.system_proxy == ProxyReading::on; };

  // Held by a named action: the reading comes back, nothing is registered, the slot stays held.
  auto guard = begin_operation(api, "subscribe");
  ASSERT_TRUE(guard);
  // Forgets the calls made so far, so the count below covers the refresh alone.
  harness.stand_ins->take_calls();
  EXPECT_TRUE(on(refresh_restart_registration(api)));
  EXPECT_EQ(registrations(*harness.stand_ins), 0u);
  EXPECT_TRUE(api.operation_slot.taken);
  end_operation(api, std::move(*guard));
  harness.stand_ins->take_calls();

  // Two at once: one registers, both read; the slot is free afterwards and no name was set.
  RunningState first, second;
  std::string name_meanwhile = "-";
  {
    std::jthread a([&] { first = refresh_restart_registration(api); });
    // The first refresh is now about 100 ms into its 300 ms proxy question, so the second one
    // starts while the first still holds the slot.
    std::this_thread::sleep_for(100ms);
    // Read while the first refresh is under way: it holds the slot without a name, so the page
    // shows no running action.
    name_meanwhile = running_action(api);
    std::jthread b([&] { second = refresh_restart_registration(api); });
  }
  EXPECT_TRUE(on(first));
  EXPECT_TRUE(on(second));
  EXPECT_EQ(name_meanwhile, "");
  // The second refresh found the slot taken and only read the state, so two refreshes make a
  // single registration.
  EXPECT_EQ(registrations(*harness.stand_ins), 1u);
  EXPECT_FALSE(api.operation_slot.taken);
}

TEST(CheckUpdateAtStart, KeepsAnAvailableUpdateUnlessSwitchedOffAndHoldsTheLane) {
  struct Case {
    const char* script;
    const char* settings;
    const char* notice;  // the start-up notice afterwards, "null" for none
  };
  const Case cases[] = {
      {R"({"check_update": {"value": {"available": true, "version": "0.16.0"}}})", R"({"nodes": {}, "routes": []})",
       R"({"available": true, "version": "0.16.0"})"},
      {R"({"check_update": {"value": {"available": true, "version": "0.16.0"}}})",
       R"({"nodes": {}, "routes": [], "auto_software_updates": false})", "null"},
      {R"({"check_update": {"value": {"available": false, "version": "0.15.45"}}})", R"({"nodes": {}, "routes": []})",
       "null"},
      // A failed check falls back to what is staged.
      {R"({"check_update": {"error": ["refused", "HTTPS 服务请求失败，请检查地址、网络或服务状态。"]},
           "refresh_staged_update": {"value": {"available": true, "staged": true, "version": "0.16.0"}}})",
       R"({"nodes": {}, "routes": []})", R"({"available": true, "staged": true, "version": "0.16.0"})"},
  };
  for (const Case& c : cases) {
    Harness harness(c.script, c.settings);
    // The start-up check uses the same lane as a user's update actions, so the two never ask at
    // the same time.
    TaskLane& lane = harness.api->task_lane("update");
    {
      std::lock_guard lock(lane.mutex);
      lane.busy = true;  // a user's check in the lane: the start-up check waits for it
    }
    std::jthread start([&] { check_update_at_start(*harness.api); });
    std::this_thread::sleep_for(50ms);
    // After 50 ms the check must still be waiting for the lane, with no request made yet.
    EXPECT_TRUE(dump(harness.stand_ins->take_calls()).find("check_update") == std::string::npos) << c.script;
    release_lane(lane);
    start.join();
    std::lock_guard lock(harness.api->startup_update_mutex);
    // An unset notice is compared as null, which is how the table writes "no notice".
    json::Value notice = harness.api->startup_update ? *harness.api->startup_update : json::Value();
    EXPECT_EQ(notice, parse(c.notice)) << c.script;
    std::lock_guard lane_lock(lane.mutex);
    // The check has to give the lane back however it ended, or later update actions would be
    // refused as busy.
    EXPECT_FALSE(lane.busy) << c.script;
  }
}

}  // namespace
}  // namespace tarvel::api
