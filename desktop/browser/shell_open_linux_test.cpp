#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "desktop/browser/shell_open.h"
#include "tests/helpers/child_process.h"

namespace tarvel::browser {
namespace {

// An opener that writes what it was given, then exits with `code` after `sleep` seconds.
std::string opener(const testing::TempDir& dir, int code, const char* sleep = "0") {
  std::string path = dir.path() + "/opener-" + std::to_string(code) + "-" + sleep;
  std::ofstream(path) << "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.out\"\nsleep " << sleep << "\nexit " << code << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

std::string given(const std::string& opener_path) {
  std::ifstream in(opener_path + ".out");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ShellOpen, TheOpenersAnswerDecides) {
  testing::TempDir dir;
  std::string target = dir.path() + "/数据 folder";
  auto accepted = opener(dir, 0);
  ASSERT_TRUE(open_with(accepted, target));
  EXPECT_EQ(given(accepted), target);

  struct Case {
    std::string program;
    std::string target;
  } refusals[] = {
      {opener(dir, 4), target},
      {dir.path() + "/no-such-opener", target},
      {accepted, "--help"},
  };
  for (const auto& c : refusals) {
    auto refused = open_with(c.program, c.target);
    ASSERT_FALSE(refused) << c.program << " " << c.target;
    EXPECT_EQ(refused.error().code, settings::ErrorCode::io_error);
    EXPECT_EQ(refused.error().message, "无法打开 " + c.target);
  }
}

TEST(ShellOpen, AnOpenerThatStaysCountsAsAccepted) {
  testing::TempDir dir;
  auto staying = opener(dir, 9, "5");
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(open_with(staying, "/tmp", std::chrono::milliseconds(300)));
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_EQ(given(staying), "/tmp");
}

}  // namespace
}  // namespace tarvel::browser
