/*
 * Pins the start-up rules as tables of inputs and expected results. The rules are called directly
 * on flags, parsed settings and launch arguments, and a counting lambda stands in for the
 * relaunch, so no process is started. Together they cover whether a start wants app capture, what
 * to do when it lacks the rights for it, how long to wait for an earlier instance, and which
 * restart mode applies at first.
 */
#include "desktop/shell/start_rules.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"

namespace tarvel::shell {
namespace {

// Rights matter only to a start that wants capture and is not allowed it. If already elevated, no
// relaunch is tried: a recovery goes on without capture, any other start is refused.
TEST(StartRules, CaptureDecisionTable) {
  using D = StartDecision;
  const struct {
    bool wants, allowed, elevated, recover, possible;
    std::optional<bool> relaunch;  // none: no relaunch may be tried
    StartDecision outcome;
  } cases[] = {
      {false, false, false, false, true, std::nullopt, D::start_here},
      {false, false, true, true, true, std::nullopt, D::start_here},
      {true, true, false, false, true, std::nullopt, D::start_here},
      {true, true, true, true, true, std::nullopt, D::start_here},
      {true, false, true, true, true, std::nullopt, D::start_without_capture},
      {true, false, true, false, true, std::nullopt, D::refuse},
      {true, false, false, false, true, true, D::relaunched},
      {true, false, false, true, true, true, D::relaunched},
      // Declined or failed: the process ends, unless it recovers after a crash.
      {true, false, false, false, true, false, D::relaunch_failed},
      {true, false, false, true, true, false, D::start_without_capture},
      // No relaunch can happen on the system: none is tried and the start goes on.
      {true, false, false, false, false, std::nullopt, D::start_without_capture},
      {true, false, false, true, false, std::nullopt, D::start_without_capture},
      {true, false, true, false, false, std::nullopt, D::refuse},
  };
  for (const auto& c : cases) {
    int tries = 0;
    auto relaunch = [&] {
      ++tries;
      // Rows without a relaunch answer still need a callable; the false returned here is harmless
      // because the count below fails the row if it was called at all.
      return c.relaunch.value_or(false);
    };
    EXPECT_EQ(decide_start(c.wants, c.allowed, c.elevated, c.recover, c.possible, relaunch), c.outcome)
        << c.wants << c.allowed << c.elevated << c.recover << c.possible;
    // The condition asks whether the optional holds a value, not what the value is, so a declined
    // relaunch (false) still expects exactly one try.
    EXPECT_EQ(tries, c.relaunch ? 1 : 0);
  }
}

// Any JSON type may appear here, and emptiness or zero decides: the text "0" is non-empty and
// counts as wanted, while the number 0 does not; [0] counts because the array has an element.
TEST(StartRules, AppCaptureWantedByTruth) {
  const struct {
    const char* settings;
    bool wanted;
  } cases[] = {
      {R"({"app_capture": "0"})", true}, {R"({"app_capture": 0})", false},   {R"({"app_capture": ""})", false},
      {R"({"app_capture": false})", false}, {R"({"app_capture": null})", false}, {R"({})", false},
      {R"({"app_capture": 0.0})", false}, {R"({"app_capture": []})", false},  {R"({"app_capture": [0]})", true},
      {R"({"app_capture": {}})", false},  {R"({"app_capture": true})", true}, {R"({"app_capture": -1})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_capture_wanted(json::parse_json_text(c.settings).value()), c.wanted) << c.settings;
  }
}

TEST(StartRules, WhichStartsWantCapture) {
  json::Value wanting = json::parse_json_text(R"({"app_capture": true})").value();
  // Each call changes a fresh LaunchArgs, so no flag leaks from one expectation into the next.
  auto args = [](auto change) {
    LaunchArgs a;
    change(a);
    return a;
  };
  EXPECT_TRUE(start_wants_capture(args([](LaunchArgs&) {}), &wanting));
  // An autostart never asks for rights, whatever the settings hold.
  EXPECT_FALSE(start_wants_capture(args([](LaunchArgs& a) { a.autostart = true; }), &wanting));
  // A failed load assumes no capture.
  EXPECT_FALSE(start_wants_capture(args([](LaunchArgs&) {}), nullptr));
  // After a crash the command line alone decides.
  EXPECT_FALSE(start_wants_capture(args([](LaunchArgs& a) { a.recover = true; }), &wanting));
  // Null settings show that the answer comes from tray_tun alone.
  EXPECT_TRUE(start_wants_capture(args([](LaunchArgs& a) { a.recover = true, a.tray_tun = "alone"; }), nullptr));
  // The settings want capture, but a recovery start without resume_app_capture must not pick that
  // up; the next check sets the flag and gets true without settings.
  EXPECT_FALSE(start_wants_capture(args([](LaunchArgs& a) { a.recover = true, a.start = true; }), &wanting));
  EXPECT_TRUE(start_wants_capture(
      args([](LaunchArgs& a) { a.recover = true, a.start = true, a.resume_app_capture = true; }), nullptr));
}

TEST(StartRules, InstanceWaitFollowsAPredecessor) {
  LaunchArgs plain;
  EXPECT_EQ(instance_wait_seconds(plain), 0.0);
  // Walks the three flags through member pointers, each on fresh arguments, so every flag has to
  // bring the 15 seconds by itself.
  for (bool LaunchArgs::*flag : {&LaunchArgs::elevated, &LaunchArgs::recover, &LaunchArgs::restart}) {
    LaunchArgs args;
    args.*flag = true;
    EXPECT_EQ(instance_wait_seconds(args), 15.0);
  }
}

// The resume flags and tray_tun count only together with recover; without it the mode is plain
// tray. A recovery with tray_tun takes the TUN mode even when start is set, and the text, not
// resume_proxy, fills its argument: "alone" with resume_proxy true still gives tray_tun(false).
TEST(StartRules, InitialRestartModeTable) {
  using M = platform::RestartMode;
  const struct {
    std::optional<std::string> tray_tun;
    bool start, recover, resume_proxy, resume_app_capture;
    M mode;
  } cases[] = {
      {std::nullopt, true, true, true, false, M::start(true, false)},
      {std::nullopt, true, true, false, true, M::start(false, true)},
      {std::nullopt, true, false, true, true, M::tray()},
      {std::nullopt, false, true, true, true, M::tray()},
      {"with-proxy", false, true, false, false, M::tray_tun(true)},
      {"alone", true, true, true, false, M::tray_tun(false)},
      {"with-proxy", false, false, false, false, M::tray()},
      {"alone", false, false, false, false, M::tray()},
  };
  for (const auto& c : cases) {
    LaunchArgs args;
    args.tray_tun = c.tray_tun;
    args.start = c.start;
    args.recover = c.recover;
    args.resume_proxy = c.resume_proxy;
    args.resume_app_capture = c.resume_app_capture;
    EXPECT_EQ(initial_restart_mode(args), c.mode) << c.tray_tun.value_or("-") << c.start << c.recover;
  }
}

}  // namespace
}  // namespace tarvel::shell
