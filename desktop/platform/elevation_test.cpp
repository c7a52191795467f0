/*
 * Runs run_elevated against small shell scripts that stand in for the elevator, found through an
 * endpoints file named in the environment. These tests exist only in builds with test hooks; the
 * last test runs in every build.
 */
#include "desktop/platform/elevation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "common/crypto/test_support.h"
#include "tarvel/test_hooks.h"

namespace tarvel::platform {
namespace {

using crypto::testing::TempDir;
using crypto::testing::write_file_bytes;

#if TARVEL_TEST_HOOKS
// A fake elevator that prints the given lines and exits with the given code.
struct FakeElevator {
  // Members are destroyed after the destructor's body, so the variable is unset before the folder
  // it points into goes.
  TempDir dir;
  explicit FakeElevator(std::string_view body) {
    write_file_bytes(dir.path() / "elevator", std::string("#!/bin/sh\n") + std::string(body) + "\n");
    // The script is started as a program, so it needs the execute permission.
    std::filesystem::permissions(dir.path() / "elevator", std::filesystem::perms::owner_all);
    write_file_bytes(dir.path() / "endpoints.json",
                     R"({"elevator": ")" + (dir.path() / "elevator").string() + R"(", "install_root": "/opt/t"})");
    ::setenv("TARVEL_TEST_ENDPOINTS", (dir.path() / "endpoints.json").c_str(), 1);
  }
  ~FakeElevator() { ::unsetenv("TARVEL_TEST_ENDPOINTS"); }
};

TEST(Elevation, TheOutcomeIsTheHelpersLastLine) {
  struct Case {
    const char* body;
    std::optional<std::uint32_t> code;  // none: declined
    bool error;
  };
  // The second case reports the largest 32-bit value and exits with 126, so it also shows that the
  // report wins over the decline code. In the fifth, "exit x" is no report, and 126 then means
  // declined.
  const Case cases[] = {
      {"echo 'exit 0'", 0u, false},
      {"echo working; echo 'exit 4294967295'; exit 126", 4294967295u, false},
      {"echo 'exit 7'; echo later", std::nullopt, true},  // not the last line: the elevator's own code decides
      {"exit 126", std::nullopt, false},
      {"echo 'exit x'; exit 126", std::nullopt, false},
      {"exit 127", std::nullopt, true},
      {"kill -9 $$", std::nullopt, true},
  };
  for (const Case& c : cases) {
    // A new fake for each case sets the variable again and clears it at the end of the pass.
    FakeElevator fake(c.body);
    auto r = run_elevated("action", {"a b", "--x"});
    ASSERT_EQ(r.has_value(), !c.error) << c.body;
    if (r) {
      EXPECT_EQ(*r, c.code) << c.body;
    }
  }
}

TEST(Elevation, AnElevatorThatNeverEndsIsKilledAtTheLimit) {
  // The shell waits on a background child, so the run must end at the limit even though that child
  // could last 30 seconds.
  FakeElevator fake("sleep 30 & wait");
  auto start = std::chrono::steady_clock::now();
  auto r = run_elevated("action", {}, std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, settings::ErrorCode::timeout);
  // The bound is far above the 300 ms limit to allow for slow machines, yet well below the 30
  // seconds of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
#endif

TEST(Elevation, RelaunchNeverElevates) {
  EXPECT_FALSE(relaunch_elevated({"--elevated"}));
  // Only the file name is compared, because the folder depends on the install root.
  EXPECT_EQ(elevated_helper_path().filename(), "tarvel-elevated");
}

}  // namespace
}  // namespace tarvel::platform
