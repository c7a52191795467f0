// The staged Tarvel executable's command line, modes and self-check, run as an installer or
// a support script would run it: no display, a fresh HOME, a data folder that must stay untouched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/helpers/child_process.h"

namespace {

namespace fs = std::filesystem;
using tarvel::testing::run_command;
using tarvel::testing::RunResult;
using tarvel::testing::Streams;
using tarvel::testing::TempDir;

class TarvelCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(work());
  }
  void TearDown() override { EXPECT_FALSE(fs::exists(data())) << "the data folder was created"; }

  fs::path home() const { return fs::path(root_.path()) / "home"; }
  fs::path work() const { return fs::path(root_.path()) / "work"; }
  fs::path data() const { return fs::path(root_.path()) / "data"; }

  // In `work`, with nothing of the caller's environment but PATH; standard output and error together.
  RunResult run(const std::vector<std::string>& args, const std::string& program = TARVEL_STAGE_DIR "/Tarvel") {
    return run_command(command(args, program));
  }
  // The same with standard error alone, so a message is shown to go there; `extra` adds
  // variables to the environment.
  RunResult run_stderr(const std::vector<std::string>& args, const std::string& program = TARVEL_STAGE_DIR "/Tarvel",
                       const std::vector<std::string>& extra = {}) {
    return run_command(command(args, program, extra), {}, std::chrono::seconds(20), Streams::error_only);
  }
  std::vector<std::string> command(const std::vector<std::string>& args, const std::string& program,
                                   const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv{"/usr/bin/env", "-i", "-C", work().string(), "PATH=/usr/bin:/bin",
                                  "HOME=" + home().string(), "TARVEL_HOME=" + data().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static std::string expected_report() {
    bool leak_page = fs::exists(TARVEL_STAGE_DIR "/assets/leak-check.html");
    return std::string(R"({"version": "0.15.45", "ui": true, "core": true, "leak_page": )") + (leak_page ? "true" : "false") +
           R"(, "probe": true, "dpapi": true, "tls": true})";
  }

  TempDir root_;
};

TEST_F(TarvelCommandLine, BadCommandLineExitsTwoWithItsMessageOnly) {
  const struct {
    std::vector<std::string> args;
    const char* output;
  } cases[] = {
      {{"--home"}, "--home 需要一个参数\n"},
      {{"--tray-tun", "With-Proxy"}, "--tray-tun 只接受 alone 或 with-proxy\n"},
      {{"--shortcut-worker", "x"}, "--shortcut-worker 只接受 bind 或 unbind\n"},
      {{"--self-check", "R", "--home"}, "--home 需要一个参数\n"},
  };
  for (const auto& c : cases) {
    RunResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.output;
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(run_stderr(c.args).output, c.output);
  }
  EXPECT_FALSE(fs::exists(work() / "R"));
}

TEST_F(TarvelCommandLine, SelfCheckWritesOneLineReport) {
  const struct {
    std::vector<std::string> args;
    const char* report;
  } cases[] = {
      {{"--self-check", "R"}, "R"},
      {{"--self-check=R2"}, "R2"},
      {{"--tray=1", "--TRAY", "-tray", "tray", "--self-check=R3"}, "R3"},
      {{"--self-check", "--start"}, "--start"},
      {{"--self-check", "R4", "--update-worker", "J"}, "R4"},
  };
  for (const auto& c : cases) {
    RunResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 0) << c.report << ": " << result.output;
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(read(work() / c.report), expected_report()) << c.report;
  }
}

TEST_F(TarvelCommandLine, ModesBeforeTheSelfCheckAndFailuresWriteNoReport) {
  const struct {
    std::vector<std::string> args;
    const char* output;
  } cases[] = {
      // No desktop user to read the icon's binding for: the mode stops before the check.
      {{"--chrome-icon", "--self-check", "R"}, "无法确定当前桌面的登录用户，请用普通用户身份打开 Tarvel 后重试。\n"},
      {{"--update-worker", "missing-job.json"}, "No such file or directory (os error 2)\n"},
      {{"--self-check", "missing/R"}, "No such file or directory: missing/R\n"},
  };
  for (const auto& c : cases) {
    RunResult result = run(c.args);
    EXPECT_EQ(result.exit_code, 1) << c.output;
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(run_stderr(c.args).output, c.output);
  }
  EXPECT_FALSE(fs::exists(work() / "R"));
  EXPECT_FALSE(fs::exists(work() / "missing"));
}

// A plain start without a display says so and ends, every time: the page's table, built
// beside the start, must not be torn down under its thread when the process exits.
TEST_F(TarvelCommandLine, PlainStartWithoutDisplayEndsCleanlyEveryTime) {
  // A display of its own that does not exist: the instance lock is taken per display, and
  // other tests start Tarvel without one at the same time.
  const std::string display = "DISPLAY=:" + std::to_string(60000 + ::getpid() % 5000);
  for (int run_number = 0; run_number < 40; ++run_number) {
    RunResult result = run_stderr({"--tray"}, TARVEL_STAGE_DIR "/Tarvel", {display});
    ASSERT_EQ(result.exit_code, 1) << "run " << run_number << ": " << result.output;
    ASSERT_EQ(result.output, "Tarvel 需要图形桌面才能打开主窗口。\n") << "run " << run_number;
  }
  EXPECT_EQ(read(data() / "logs" / "tarvel.log").find("未处理的异常"), std::string::npos);
  // The start writes its log; the folder check at the end is for the other modes.
  fs::remove_all(data());
}

TEST_F(TarvelCommandLine, DamagedPageTableStopsTheSelfCheckWith101) {
  RunResult result = run({"--self-check", "R"}, TARVEL_TOOLS_DIR "/tarvel-damaged-page");
  EXPECT_EQ(result.exit_code, 101);
  EXPECT_EQ(result.output, "Tarvel: the embedded page assets are damaged\n");
  EXPECT_EQ(run_stderr({"--self-check", "R"}, TARVEL_TOOLS_DIR "/tarvel-damaged-page").output,
            "Tarvel: the embedded page assets are damaged\n");
  EXPECT_FALSE(fs::exists(work() / "R"));
}

}  // namespace
