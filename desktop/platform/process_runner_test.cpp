#include "desktop/platform/process_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/platform/process_watch.h"

namespace tarvel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;

sys::Command sh(std::string script) { return {"sh", {"-c", std::move(script)}, false, {}, {}}; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(RunCommand, EndedProgramsGiveTheirOutputAndCode) {
  struct Case {
    const char* script;
    bool capture;
    const char* out;
    const char* err;
    int code;
  };
  const Case cases[] = {
      {"exit 3", true, "", "", 3},
      {"printf out; printf err >&2", true, "out", "err", 0},
      {"printf out; printf err >&2; exit 1", false, "out", "", 1},
      {"kill -9 $$", true, "", "", 128 + 9},
  };
  for (const Case& c : cases) {
    auto start = Clock::now();
    auto r = run_command(sh(c.script), std::nullopt, c.capture, 60s);
    ASSERT_TRUE(r) << c.script << ": " << r.error().text();
    EXPECT_EQ(r->stdout_bytes, c.out) << c.script;
    EXPECT_EQ(r->stderr_bytes, c.err) << c.script;
    EXPECT_EQ(r->exit_code, c.code) << c.script;
    // The end is noticed by polling, not by waiting out the time-out.
    EXPECT_LT(seconds_since(start), 2.0) << c.script;
  }
}

TEST(RunCommand, StandardStreamsAreWiredAsAsked) {
  const std::string script = "for fd in 0 2; do readlink /proc/$$/fd/$fd | cut -c1-5; done";
  struct Case {
    bool input;
    bool capture;
    const char* out;
  };
  const Case cases[] = {
      {false, false, "/dev/\n/dev/\n"},
      {true, false, "pipe:\n/dev/\n"},
      {false, true, "/dev/\npipe:\n"},
      {true, true, "pipe:\npipe:\n"},
  };
  for (const Case& c : cases) {
    auto input = c.input ? std::optional<std::string>("") : std::nullopt;
    auto r = run_command(sh(script), input, c.capture, 60s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdout_bytes, c.out) << c.input << c.capture;
  }
}

TEST(RunCommand, InputIsFedWhileOutputDrainsAndMayBeIgnored) {
  std::string input(4 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i % 251);
  auto echoed = run_command(sh("cat"), input, false, 60s);
  ASSERT_TRUE(echoed) << echoed.error().text();
  EXPECT_EQ(echoed->stdout_bytes, input);

  // A program that never reads its input: the writer's failure stays invisible.
  auto ignored = run_command(sh("exit 5"), std::string(16 << 20, 'x'), true, 60s);
  ASSERT_TRUE(ignored) << ignored.error().text();
  EXPECT_EQ(ignored->exit_code, 5);
}

TEST(RunCommand, HundredMegabytesWithBusyStandardError) {
  // Both streams are drained at once; a runner that read them in turn would deadlock.
  auto r = run_command(sh("yes e | head -c 3000000 >&2; yes 0123456789abcdef | head -c 100000000"), std::nullopt,
                       true, 120s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0);
  ASSERT_EQ(r->stdout_bytes.size(), 100000000u);
  const std::string_view line = "0123456789abcdef\n";
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < r->stdout_bytes.size(); ++i) mismatches += r->stdout_bytes[i] != line[i % line.size()];
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(r->stderr_bytes.size(), 3000000u);
}

TEST(RunCommand, MissingProgramFailsBeforeAnythingRuns) {
  auto start = Clock::now();
  auto r = run_command({"tarvel-no-such-program", {}, false, {}, {}}, std::string("x"), true, 60s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), sys::IoErrorKind::NotFound);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
  EXPECT_LT(seconds_since(start), 1.0);
}

TEST(RunCommand, TimeOutKillsTheProgramWithEverythingItStarted) {
  TempDir dir;
  const std::string pids = dir.file("pids");
  // Ignores polite signals, and leaves a child and a grandchild of its own.
  const std::string script = "trap '' TERM HUP INT; echo $$ > " + pids + "; sleep 30 & echo $! >> " + pids +
                             "; sh -c 'trap \"\" TERM; sleep 30 & echo $! >> " + pids + "; wait' & echo $! >> " + pids +
                             "; while :; do sleep 1; done";
  auto start = Clock::now();
  auto r = run_command(sh(script), std::nullopt, true, 1s);
  double took = seconds_since(start);
  auto started = testing::read_pids(pids);
  testing::KillOnExit cleanup{started};
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), sys::IoErrorKind::TimedOut);
  EXPECT_EQ(r.error().text(), "timed out");
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 2.5);
  ASSERT_EQ(started.size(), 4u);
  for (std::uint32_t pid : started) EXPECT_TRUE(testing::ends_within(pid, 1000ms)) << pid;
}

TEST(RunCommand, LingeringChildHoldingTheOutputRunsIntoTheTimeOutUnharmed) {
  TempDir dir;
  const std::string pids = dir.file("pids");
  auto start = Clock::now();
  auto r = run_command(sh("sleep 20 & echo $! > " + pids + "; exit 0"), std::nullopt, false, 1s);
  double took = seconds_since(start);
  auto lingering = testing::read_pids(pids);
  testing::KillOnExit cleanup{lingering};
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), sys::IoErrorKind::TimedOut);
  EXPECT_GE(took, 1.0);
  ASSERT_EQ(lingering.size(), 1u);
  EXPECT_TRUE(testing::running(lingering[0]));
}

}  // namespace
}  // namespace tarvel::platform
