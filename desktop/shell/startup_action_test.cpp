/*
 * Checks the path from launch options to backend operations, then the restart notice that follows
 * a recovery. A recording backend keeps each operation as text, such as "call start null" or
 * "scheduler", so both the choice and the order can be compared. Replies are scripted where
 * success or failure matters. The watch body runs directly on the test's thread; only the notice
 * arrives from another thread, and those checks have to poll for it.
 */
#include "desktop/shell/startup_action.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "common/json/reader.h"
#include "desktop/settings/store_test_support.h"
#include "desktop/shell/fake_backend.h"

namespace tarvel::shell {
namespace {

using Ops = std::vector<std::string>;

// Dereferences the result unchecked, so the text must be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

// Builds options from flag names. A name that is not listed below changes nothing, so a misspelt
// flag would silently test other options.
LaunchOptions with(std::initializer_list<std::string_view> flags) {
  LaunchOptions o;
  o.expected_ui = "4491821f36";
  for (std::string_view f : flags) {
    if (f == "start") o.start = true;
    if (f == "restart") o.restart = true;
    if (f == "resume_listeners") o.resume_listeners = true;
    if (f == "recover") o.recover = true;
    if (f == "resume_proxy") o.resume_proxy = true;
    if (f == "resume_app_capture") o.resume_app_capture = true;
    if (f == "autostart") o.autostart = true;
    if (f == "tun_alone") o.tray_tun = "alone";
    if (f == "tun_with_proxy") o.tray_tun = "with-proxy";
    // One patch step below the 0.15.45 that the version cases below treat as running, so it reads
    // as a finished update.
    if (f == "after_update") o.ready_version = "0.15.44";
  }
  return o;
}

// Several rows set more flags than the expected action needs, which proves the priority: the first
// one also sets TUN, autostart and start, yet only the update payload goes out. The restart rows
// show that resume_proxy alone triggers system_proxy, and that recover cancels it.
TEST(StartupAction, TheFirstMatchingRowChoosesActionAndPayload) {
  struct Case {
    LaunchOptions options;
    const char* want;  // "" for no action
  };
  const Case cases[] = {
      {with({"after_update", "tun_with_proxy", "autostart", "start"}), R"(call start {"after_update":true})"},
      {with({"tun_with_proxy", "resume_listeners", "autostart"}),
       R"(call tray_mode {"mode":"tun","resume_proxy":true,"resume_listeners":true})"},
      {with({"tun_alone"}), R"(call tray_mode {"mode":"tun","resume_proxy":false,"resume_listeners":false})"},
      {with({"autostart", "start", "recover"}), R"(call start {"autostart":true})"},
      {with({"restart", "resume_proxy"}), R"(call system_proxy {"enabled":true})"},
      {with({"restart", "resume_proxy", "recover"}), ""},
      {with({"restart"}), ""},
      {with({}), ""},
      {with({"start"}), "call start null"},
      {with({"start", "recover", "resume_proxy"}), R"(call start {"resume_proxy":true,"resume_app_capture":false})"},
      {with({"start", "recover", "resume_app_capture"}),
       R"(call start {"resume_proxy":false,"resume_app_capture":true})"},
  };
  for (const Case& c : cases) {
    RecordingBackend backend;
    // True is expected in every row: the recording backend's default reply has to count as
    // success, and having no action to run counts as success too.
    EXPECT_TRUE(run_startup_action(backend, c.options, nullptr));
    // An empty text expects an empty list, meaning the backend was not called at all.
    Ops want = *c.want ? Ops{c.want} : Ops{};
    EXPECT_EQ(backend.operations(), want) << c.want;
  }
}

// The number 1 as "ok" must fail, because only a JSON true is accepted. A null "value" passes,
// since elevation_required is looked up only in an object.
TEST(StartupAction, SuccessNeedsOkWithoutElevation) {
  struct Case {
    const char* reply;
    bool want;
  };
  const Case cases[] = {
      {R"({"ok": true, "value": null})", true},
      {R"({"ok": true, "value": {"elevation_required": false}})", true},
      {R"({"ok": true, "value": {"elevation_required": true}})", false},
      {R"({"ok": false, "error": "内核未能启动"})", false},
      {R"({"ok": 1, "value": null})", false},
  };
  for (const Case& c : cases) {
    RecordingBackend backend;
    backend.reply = [&](const std::string&, const json::Value&) { return parsed(c.reply); };
    EXPECT_EQ(run_startup_action(backend, with({"autostart"}), nullptr), c.want) << c.reply;
  }
}

// A box needs all of these: tray_tun set, no recovery, and an error that is text. The other rows
// drop one condition each, for example the error 7, which is not a string.
TEST(StartupAction, OnlyTheAskedForTunRelaunchShowsItsError) {
  struct Case {
    LaunchOptions options;
    const char* reply;
    std::vector<std::string> boxes;
  };
  const Case cases[] = {
      {with({"tun_with_proxy"}), R"({"ok": false, "error": "需要管理员权限"})", {"需要管理员权限"}},
      {with({"tun_with_proxy", "recover"}), R"({"ok": false, "error": "需要管理员权限"})", {}},
      {with({"tun_alone"}), R"({"ok": false, "error": 7})", {}},
      {with({"tun_alone"}), R"({"ok": true, "value": null})", {}},
      {with({"autostart"}), R"({"ok": false, "error": "内核未能启动"})", {}},
  };
  for (const Case& c : cases) {
    RecordingBackend backend;
    backend.reply = [&](const std::string&, const json::Value&) { return parsed(c.reply); };
    settings::test::ScriptedBoxes boxes;
    run_startup_action(backend, c.options, &boxes);
    std::vector<std::string> shown;
    for (const auto& box : boxes.boxes) {
      EXPECT_FALSE(box.question);
      shown.push_back(box.text);
    }
    EXPECT_EQ(shown, c.boxes) << c.reply;
  }
}

// A suffix does not count: 0.15.45-rc.1 equals the running 0.15.45 and is no update. The parts
// compare as numbers from the left, so 0.9.100 is older because 9 is less than 15. Unreadable or
// absent text gives false.
TEST(StartupAction, StartedAfterUpdateComparesTheThreeNumbers) {
  struct Case {
    std::optional<std::string> ready;
    bool want;
  };
  const Case cases[] = {
      {"0.15.44", true}, {"0.15.44-beta.1", true}, {"0.9.100", true},  {"0.15.45", false},
      {"0.15.45-rc.1", false}, {"0.16.0", false}, {"x", false},      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    LaunchOptions o;
    o.ready_version = c.ready;
    EXPECT_EQ(started_after_update(o), c.want) << c.ready.value_or("(none)");
  }
}

// Holds what one run of the watch body touches, so a test can inspect it afterwards. The shared
// pointers matter because the notice thread may still use the backend and the pending message
// after run returns.
struct Watch {
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::atomic<int> shown{0};
  std::shared_ptr<PendingMessage> pending = std::make_shared<PendingMessage>();

  // The crash check and the message boxes stay unset, so a notice here has no memory sentence and
  // errors open no box.
  void run(const LaunchOptions& options, std::optional<bool> focused = false) {
    WatchInputs inputs;
    inputs.backend = backend;
    inputs.options = options;
    inputs.show_window = [this] {
      ++shown;
      return true;
    };
    inputs.tray_refresh = [] { return false; };
    inputs.pending_message = pending;
    inputs.window_has_focus = [focused] { return focused; };
    run_watch_thread(inputs);
  }
};

// Has the signature of the backend's reply hook, so it can be assigned there directly to make each
// action fail.
json::Value failing(const std::string&, const json::Value&) {
  return json::Value(json::Object{{"ok", json::Value(false)}, {"error", json::Value("没有可用的链路")}});
}

// The watch body runs synchronously and starts no notice thread without recover, so the operations
// can be read at once.
TEST(WatchThread, ActionFirstThenTheSchedulerOnce) {
  Watch watch;
  watch.run(with({"start"}));
  EXPECT_EQ(watch.backend->operations(), (Ops{"call start null", "scheduler"}));
  EXPECT_EQ(watch.shown, 0);
}

// The window appears only when both hold: the start was an autostart and it failed. A failed plain
// start leaves it alone.
TEST(WatchThread, AFailedLoginStartShowsTheWindow) {
  struct Case {
    LaunchOptions options;
    bool fails;
    int shown;
  };
  const Case cases[] = {
      {with({"autostart"}), true, 1},
      {with({"autostart"}), false, 0},
      {with({"start"}), true, 0},
  };
  for (const Case& c : cases) {
    Watch watch;
    if (c.fails) watch.backend->reply = failing;
    watch.run(c.options);
    EXPECT_EQ(watch.shown, c.shown);
  }
  // An ok reply that asks for elevation counts as a failed login start too.
  Watch elevation;
  elevation.backend->reply = [](const std::string&, const json::Value&) {
    return parsed(R"({"ok": true, "value": {"elevation_required": true}})");
  };
  elevation.run(with({"autostart"}));
  EXPECT_EQ(elevation.shown, 1);
}

// Autostart is set as well, to show that the update check keeps even a login start from being
// sent.
TEST(WatchThread, AfterAnUpdateNothingRunsButTheScheduler) {
  Watch watch;
  watch.run(with({"after_update", "autostart"}));
  EXPECT_EQ(watch.backend->operations(), (Ops{"scheduler"}));
}

// Polls every 10 ms for at most 500 rounds, about five seconds, then asks one last time, so a slow
// machine gets time while a missing result still ends the test.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// A focused window gets the notice at once. Without focus, or when the focus cannot be told, the
// text is stored until it is delivered.
TEST(WatchThread, ARecoveryStartDeliversItsNoticeOnce) {
  struct Case {
    bool fails;
    std::optional<bool> focused;
    std::string delivered;  // empty: it waits
  };
  const Case cases[] = {
      {true, true, "status Tarvel 上次意外退出，已自动重启。网络状态未完全恢复，请查看日志。"},
      {false, true, "status Tarvel 上次意外退出，已自动重启。"},
      {false, false, ""},
      {false, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Watch watch;
    if (c.fails) watch.backend->reply = failing;
    watch.run(with({"start", "recover"}), c.focused);
    if (!c.delivered.empty()) {
      // Three operations are the action, the scheduler and the status message. The message comes
      // from another thread and may land before or after the scheduler entry, so the next check
      // counts it instead of comparing the order.
      EXPECT_TRUE(eventually([&] { return watch.backend->operations().size() == 3; }));
      Ops ops = watch.backend->operations();
      EXPECT_EQ(std::count(ops.begin(), ops.end(), c.delivered), 1);
    } else {
      EXPECT_TRUE(eventually([&] {
        // The notice thread writes this text, so it may be read only under the mutex.
        std::lock_guard lock(watch.pending->mutex);
        return watch.pending->text.has_value();
      }));
      // The next focus gain delivers it, and only that one.
      deliver_pending_message(*watch.pending, *watch.backend);
      deliver_pending_message(*watch.pending, *watch.backend);
      Ops ops = watch.backend->operations();
      // Here the full order is fixed, because the message is delivered by this thread after the
      // watch body has returned.
      EXPECT_EQ(ops, (Ops{"call start {\"resume_proxy\":false,\"resume_app_capture\":false}", "scheduler",
                          "status Tarvel 上次意外退出，已自动重启。"}));
    }
  }
}

// The first argument adds the memory sentence, and a false second argument adds the one about the
// network, always in that order.
TEST(RestartNotice, TheSentencesJoinWithoutSeparators) {
  EXPECT_EQ(restart_notice_text(false, true), "Tarvel 上次意外退出，已自动重启。");
  EXPECT_EQ(restart_notice_text(true, true), "Tarvel 上次意外退出，已自动重启。系统内存不足。");
  EXPECT_EQ(restart_notice_text(true, false),
            "Tarvel 上次意外退出，已自动重启。系统内存不足。网络状态未完全恢复，请查看日志。");
}

TEST(RestartNotice, WaitsForTheCrashCheckAndReadsAFailedOneAsFalse) {
  struct Case {
    std::function<bool()> check;
    std::string want;
  };
  const Case cases[] = {
      {[] { return true; }, "status Tarvel 上次意外退出，已自动重启。系统内存不足。"},
      {[]() -> bool { throw std::runtime_error("boom"); }, "status Tarvel 上次意外退出，已自动重启。"},
  };
  for (const Case& c : cases) {
    RecordingBackend backend;
    PendingMessage pending;
    // The async task stores a thrown exception in the future, so it surfaces only where the notice
    // reads the result; there it must count as false and still let the notice out.
    std::shared_future<bool> check = std::async(std::launch::async, c.check).share();
    show_restart_notice(check, true, pending, backend, [] { return std::optional<bool>(true); });
    EXPECT_EQ(backend.operations(), (Ops{c.want}));
    // A notice delivered directly must leave nothing behind, or the next focus gain would show it
    // again.
    EXPECT_FALSE(pending.text.has_value());
  }
}

}  // namespace
}  // namespace tarvel::shell
