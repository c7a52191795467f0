/*
 * Runs the system actions through run_system_action against a real state object in a temporary
 * home and data folder, and checks both their answers and what they leave in the settings. Each
 * test builds its own MachineHarness, so revisions, settings and files start afresh. The outer
 * optional of a result tells whether the name was recognised, the inner expected whether the
 * action succeeded, so the tests look at them in that order.
 */
#include "desktop/api/system/system_actions.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/crypto/test_support.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/testing/real_slots.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/browser/webrtc_policy_state.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

using settings::test::dump;
using settings::test::parse;

// The update channel lies under HOME: a folder of the test's own, so that nothing the user
// staged is ever switched to.
struct ScopedHome {
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not outlive a change to the environment.
  explicit ScopedHome(const std::string& home) {
    if (const char* old = std::getenv("HOME")) previous = old;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~ScopedHome() {
    if (previous) {
      ::setenv("HOME", previous->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Empty when HOME was not set at all, in which case the destructor unsets it again.
  std::optional<std::string> previous;
};

// The state object over the subsystems' own calls, as this platform's program has them.
struct MachineHarness {
  // The order of the members matters: both overrides are built from dir.path(), and as members are
  // destroyed in reverse, they end before the folder object does.
  crypto::testing::TempDir dir;
  settings::ScopedDataDirOverride data{dir.path()};
  ScopedHome home{dir.path()};
  std::shared_ptr<StandIns> stand_ins = std::make_shared<StandIns>(json::Value(json::Object{}));
  std::shared_ptr<DesktopApi> api;

  MachineHarness() {
    DesktopApiEnvironment environment;
    environment.capture_rights = std::make_shared<FakeCaptureRights>(stand_ins);
    // The pending shortcut request in these settings is what the two unbind tests watch disappear.
    api = composed_api(parse(R"({"nodes": {}, "routes": [], "chrome_shortcut_pending": true})"),
                       std::make_shared<FakeBackend>(stand_ins), std::move(environment));
    // The dispatch needs the finished object, so it is set afterwards; it holds the object weakly,
    // which avoids an ownership cycle.
    api->set_dispatch(door_dispatch(api, std::make_shared<CommitStandIn>(stand_ins, api)));
  }
};

// The cases share one harness and run in order, so the expected revisions add up: each WebRTC
// action raises the revision by one even though it fails (1, then 2), and the two update actions
// leave it at 2.
TEST(SystemActions, WhatThisPlatformAnswers) {
  MachineHarness h;
  // Three blanks are no JSON document, hence the parse error at column 3 in both messages.
  std::ofstream(h.dir.path() / ("webrtc-policy-ownership-" + *browser::caller_sid_string() + ".json")) << "   ";
  struct Case {
    const char* action;
    const char* error;
    std::uint64_t revision_after;
    settings::ErrorCode code = settings::ErrorCode::action_refused;
  } cases[] = {
      // A damaged ownership record stops both before any rights are asked for.
      {"fix_webrtc", "无法完成本机所有用户的 WebRTC 策略修复：EOF while parsing a value at line 1 column 3", 1},
      {"undo_webrtc_fix", "无法完成本机所有用户的 WebRTC 策略撤销：EOF while parsing a value at line 1 column 3", 2},
      // Nothing staged and nothing recorded in an empty home.
      {"apply_update", "No such file or directory (os error 2)", 2, settings::ErrorCode::not_found},
      {"rollback_update", "没有可切换的发行版本。", 2},
  };
  for (const auto& c : cases) {
    auto result = run_system_action(*h.api, c.action, parse(R"({"version": "1.0.0"})"));
    ASSERT_TRUE(result.has_value()) << c.action;
    ASSERT_FALSE(*result) << c.action;
    EXPECT_EQ(result->error().code, c.code) << c.action;
    EXPECT_EQ(result->error().message, c.error) << c.action;
    EXPECT_EQ(h.api->config_revision.load(), c.revision_after) << c.action;
  }
  // A name outside this group yields no result at all, not an error.
  EXPECT_FALSE(run_system_action(*h.api, "quit", json::Object{}).has_value());
}

TEST(SystemActions, UnbindWithoutARecordOnlyGivesUpTheRequest) {
  MachineHarness h;
  h.api->chrome.follow = browser::ChromeFollowState{{}, parse(R"({"exit_country": "US"})")};
  auto result = run_system_action(*h.api, "chrome_shortcut_unbind", json::Object{});
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << result->error().message;
  EXPECT_EQ(dump(**result), R"({"detail": "Chrome 图标已解除绑定。"})");
  // The pending request is gone and the opt-out has taken its place.
  EXPECT_EQ(dump(*h.api->current_settings()), R"({"nodes": {}, "routes": [], "chrome_shortcut_opt_out": true})");
  EXPECT_FALSE(h.api->chrome.follow.has_value());
}

TEST(SystemActions, UnbindKeepsTheClearedRequestWhenARecordCannotBeRestored) {
  // Root hands the restore to the desktop user; with none the restore fails.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // These variables could each point to a desktop user, so they are cleared to force the failure.
  for (const char* name : {"PKEXEC_UID", "SUDO_UID", "XDG_RUNTIME_DIR"}) ::unsetenv(name);
  MachineHarness h;
  std::ofstream(h.dir.path() / "chrome-shortcut.json") << "{}";
  h.api->chrome.follow = browser::ChromeFollowState{{}, parse(R"({"exit_country": "US"})")};
  auto result = run_system_action(*h.api, "chrome_shortcut_unbind", json::Object{});
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message, "无法确定当前桌面的登录用户，请用普通用户身份打开 Tarvel 后重试。");
  // The pending request stays cleared after the failure, but no opt-out is written and the follow
  // state below is kept.
  EXPECT_EQ(dump(*h.api->current_settings()), R"({"nodes": {}, "routes": []})");
  EXPECT_TRUE(h.api->chrome.follow.has_value());
}

}  // namespace
}  // namespace tarvel::api
