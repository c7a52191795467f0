#include "desktop/shell/launch_args.h"

#include "desktop/shell/build_app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// g++ 12 at -O3 takes std::string assignments of short literals here for overlapping copies
// (GCC bug 105651, a false positive); only that warning is off, and only in this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace tarvel::shell {
namespace {

struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  std::function<void(LaunchArgs&)> expect;  // what differs from an empty command line
};

TEST(LaunchArgs, ReadsFlagsAndTextsAsTheirCallersWriteThem) {
  const ParseCase cases[] = {
      {"nothing", {}, [](LaunchArgs&) {}},
      {"pair", {"--home", "D:\\Data"}, [](LaunchArgs& a) { a.home = "D:\\Data"; }},
      {"inline", {"--home=D:\\Data"}, [](LaunchArgs& a) { a.home = "D:\\Data"; }},
      {"empty inline", {"--home="}, [](LaunchArgs& a) { a.home = ""; }},
      {"split at the first =", {"--home=a=b"}, [](LaunchArgs& a) { a.home = "a=b"; }},
      {"next argument taken even with --", {"--self-check", "--start"}, [](LaunchArgs& a) { a.self_check = "--start"; }},
      {"last value wins", {"--home", "a", "--home=b"}, [](LaunchArgs& a) { a.home = "b"; }},
      {"flag with inline value", {"--tray=1"}, [](LaunchArgs& a) { a.tray = true; }},
      {"unknown and wrong case ignored", {"--TRAY", "-tray", "tray", "--tray-", "x", "--=tray"}, [](LaunchArgs&) {}},
      {"tray-tun inline", {"--tray-tun=with-proxy"}, [](LaunchArgs& a) { a.tray_tun = "with-proxy"; }},
      {"tray-tun alone", {"--tray-tun", "alone"}, [](LaunchArgs& a) { a.tray_tun = "alone"; }},
      {"shortcut worker with its files",
       {"--shortcut-worker", "unbind", "--shortcut-source", "s.lnk", "--shortcut-reply=r.tmp"},
       [](LaunchArgs& a) {
         a.shortcut_worker = "unbind";
         a.shortcut_source = "s.lnk";
         a.shortcut_reply = "r.tmp";
       }},
      {"update texts", {"--update-worker", "j.json", "--update-ready", "m", "--update-child"},
       [](LaunchArgs& a) {
         a.update_worker = "j.json";
         a.update_ready = "m";
         a.update_child = true;
       }},
      {"every flag",
       {"--chrome-icon", "--restore-chrome-icon", "--start", "--tray", "--resume-listeners", "--recover",
        "--resume-proxy", "--resume-app-capture", "--elevated", "--restart", "--autostart", "--update-child"},
       [](LaunchArgs& a) {
         a.chrome_icon = a.restore_chrome_icon = a.start = a.tray = a.resume_listeners = a.recover = true;
         a.resume_proxy = a.resume_app_capture = a.elevated = a.restart = a.autostart = a.update_child = true;
       }},
  };
  for (const ParseCase& c : cases) {
    LaunchArgs expected;
    c.expect(expected);
    auto parsed = parse_launch_args(c.args);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << c.name;
  }
}

TEST(LaunchArgs, RefusesMissingAndOutOfSetValues) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--home"}, "--home 需要一个参数"},
      {{"--tray", "--self-check"}, "--self-check 需要一个参数"},
      {{"--tray-tun", "With-Proxy"}, "--tray-tun 只接受 alone 或 with-proxy"},
      {{"--tray-tun="}, "--tray-tun 只接受 alone 或 with-proxy"},
      {{"--shortcut-worker", "x"}, "--shortcut-worker 只接受 bind 或 unbind"},
      // Checked as soon as it is read, even when a later one would be valid.
      {{"--shortcut-worker=Bind", "--shortcut-worker", "bind"}, "--shortcut-worker 只接受 bind 或 unbind"},
      // A value check fails before a later missing value is reached.
      {{"--tray-tun", "x", "--home"}, "--tray-tun 只接受 alone 或 with-proxy"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_launch_args(c.args);
    ASSERT_FALSE(parsed.has_value()) << c.message;
    EXPECT_EQ(parsed.error(), c.message);
  }
}

// A build that allows automation knows the flag; any other ignores it, and the rest of the
// command line reads the same either way.
TEST(LaunchArgs, AutomationIsAFlagOnlyWhereTheBuildAllowsIt) {
#ifdef TARVEL_AUTOMATION
  const bool known = true;
#else
  const bool known = false;
#endif
  const std::vector<std::string> cases[] = {
      {"--automation"}, {"--automation=1"}, {"--home", "/h", "--automation", "--tray"}, {"--automation", "--home=/h"}};
  for (const auto& args : cases) {
    auto parsed = parse_launch_args(args);
    ASSERT_TRUE(parsed.has_value()) << args.front();
    EXPECT_EQ(parsed->automation, known) << args.front();
    EXPECT_EQ(launch_options_from(*parsed).automation, known) << args.front();
    EXPECT_EQ(parsed->home.has_value(), args.size() > 1) << args.front();
  }
}

TEST(LaunchArgs, HomeIsMadeAbsoluteOrKeptAsGiven) {
  EXPECT_EQ(absolute_home("data/x"), (std::filesystem::current_path() / "data/x").string());
  EXPECT_EQ(absolute_home("/srv/tarvel"), "/srv/tarvel");
  EXPECT_EQ(absolute_home(""), "");
}

TEST(LaunchArgs, OptionsForTheWindowStartHiddenFromTheTrayAutostartOrRecovery) {
  const struct {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{}, false}, {{"--tray"}, true}, {{"--autostart"}, true}, {{"--recover"}, true},
      {{"--start", "--restart", "--resume-proxy"}, false},
  };
  for (const auto& c : cases) {
    LaunchOptions options = launch_options_from(parse_launch_args(c.args).value());
    EXPECT_EQ(options.start_hidden, c.hidden) << (c.args.empty() ? "" : c.args.front());
    EXPECT_EQ(options.expected_ui, "4491821f36");
  }
  LaunchOptions full = launch_options_from(
      parse_launch_args(std::vector<std::string>{"--tray-tun", "alone", "--update-ready", "m", "--start", "--restart",
                                                 "--resume-listeners", "--resume-app-capture"})
          .value(),
      "0.15.44");
  EXPECT_EQ(full.tray_tun, "alone");
  EXPECT_EQ(full.update_ready, "m");
  EXPECT_EQ(full.ready_version, "0.15.44");
  EXPECT_TRUE(full.start && full.restart && full.resume_listeners && full.resume_app_capture);
  EXPECT_FALSE(full.recover || full.resume_proxy || full.autostart || full.start_hidden);
}

}  // namespace
}  // namespace tarvel::shell
