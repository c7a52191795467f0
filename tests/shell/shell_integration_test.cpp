// The staged Tarvel executable's command line, modes and self-check, run as an installer or
// a support script would run it: no display, a fresh HOME, a data folder that must stay untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/helpers/child_process.h"

namespace {

namespace fs = std::filesystem;
using tarvel::testing::ChildProcess;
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

  // The same with nothing collected: standard error is the write end of a pipe whose
  // reader has gone, and SIGPIPE is at its default as a shell leaves it. The exit code, or
  // 128 + the signal that ended it.
  int run_with_closed_stderr(const std::vector<std::string>& args) {
    std::vector<std::string> argv = command(args, TARVEL_STAGE_DIR "/Tarvel");
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    ::close(ends[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(ends[1]);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  static unsigned mode_of(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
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

// Whoever reads Tarvel's messages may have gone: Tarvel still ends with its own code.
TEST_F(TarvelCommandLine, AMessageToAClosedPipeStillEndsWithTheExitCode) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {{"--home"}, 2},
      {{"--self-check", "missing/R"}, 1},
      {{"--update-worker", "missing-job.json"}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args).exit_code, c.exit_code) << c.args[0];
    EXPECT_EQ(run_with_closed_stderr(c.args), c.exit_code) << c.args[0];
  }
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

// A display of its own that does not exist: the instance lock is taken per display, and
// other tests start Tarvel at the same time.
std::string own_display() { return std::string(":").append(std::to_string(60000 + ::getpid() % 5000)); }

// The first start makes the data folder and its log the user's alone; the default folder
// an earlier Tarvel left open is closed, a folder the user named stays as it is.
TEST_F(TarvelCommandLine, AStartLeavesTheDataFolderAndItsLogToTheUserAlone) {
  const fs::path xdg_data = fs::path(root_.path()) / "xdg-data";
  const fs::path default_folder = xdg_data / "Tarvel";
  const struct {
    const char* what;
    bool named;
    std::optional<unsigned> existing;  // the folder's mode before the start
    unsigned after;
  } cases[] = {
      {"a new named folder", true, std::nullopt, 0700},
      {"a named folder others may read", true, 0755, 0755},
      {"a new default folder", false, std::nullopt, 0700},
      {"a default folder others may read", false, 0755, 0700},
  };
  const mode_t before = ::umask(022);
  for (const auto& c : cases) {
    const fs::path folder = c.named ? data() : default_folder;
    fs::remove_all(data());
    fs::remove_all(xdg_data);
    if (c.existing) {
      fs::create_directories(folder);
      ::chmod(folder.c_str(), *c.existing);
    }
    std::vector<std::string> argv{"/usr/bin/env", "-i", "-C", work().string(), "PATH=/usr/bin:/bin",
                                  std::string("HOME=").append(home().string()),
                                  std::string("XDG_DATA_HOME=").append(xdg_data.string()),
                                  std::string("DISPLAY=").append(own_display())};
    if (c.named) argv.push_back(std::string("TARVEL_HOME=").append(data().string()));
    argv.insert(argv.end(), {TARVEL_STAGE_DIR "/Tarvel", "--tray"});
    RunResult result = run_command(argv);
    ASSERT_EQ(result.exit_code, 1) << c.what << ": " << result.output;
    EXPECT_EQ(mode_of(folder), c.after) << c.what;
    EXPECT_EQ(mode_of(folder / "logs"), 0700u) << c.what;
    EXPECT_EQ(mode_of(folder / "logs" / "tarvel.log"), 0600u) << c.what;
  }
  ::umask(before);
  fs::remove_all(data());
}

// The lock is a file in a folder of the user's own: a process holding the abstract socket
// names earlier builds took (any user may bind those) stops no start, and the real holder
// of the lock still does.
TEST_F(TarvelCommandLine, OnlyTheUsersOwnLockStopsAStart) {
  const std::string display = own_display();
  const std::string old_name = std::string("Tarvel.SingleInstance.").append(display);
  auto squatter = ChildProcess::start(
      {TARVEL_PYTHON, "-c",
       "import socket, sys, time\n"
       "held = []\n"
       "for name in sys.argv[1:]:\n"
       "    s = socket.socket(socket.AF_UNIX)\n"
       "    s.bind('\\0' + name)\n"
       "    held.append(s)\n"
       "print('held', flush=True)\n"
       "time.sleep(60)\n",
       old_name, old_name + "." + std::to_string(::getuid())});
  ASSERT_TRUE(squatter);
  ASSERT_TRUE(squatter->wait_for_output("held", std::chrono::seconds(20))) << squatter->output();
  RunResult result = run_stderr({"--tray"}, TARVEL_STAGE_DIR "/Tarvel", {std::string("DISPLAY=").append(display)});
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_EQ(result.output, "Tarvel 需要图形桌面才能打开主窗口。\n");
  squatter->kill();

  // Without a runtime folder the lock is in the home's cache, closed to everyone else.
  const fs::path folder = home() / ".cache" / "tarvel-runtime";
  EXPECT_EQ(mode_of(folder), 0700u);
  const fs::path lock = folder / (old_name + ".lock");
  EXPECT_EQ(mode_of(lock), 0600u);
  auto holder = ChildProcess::start({TARVEL_PYTHON, "-c",
                                     "import fcntl, sys, time\n"
                                     "f = open(sys.argv[1], 'r+')\n"
                                     "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                     "print('held', flush=True)\n"
                                     "time.sleep(60)\n",
                                     lock.string()});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->wait_for_output("held", std::chrono::seconds(20))) << holder->output();
  result = run_command(command({"--tray"}, TARVEL_STAGE_DIR "/Tarvel", {std::string("DISPLAY=").append(display)}));
  EXPECT_EQ(result.exit_code, 2) << result.output;
  EXPECT_EQ(result.output,
            "Tarvel 已在运行。关闭窗口会留在托盘，不会重新加载新版。\n"
            "请在旧窗口的更新提示中选择「更新」，或从「设置」退出后重试。\n");
  holder->kill();
  fs::remove_all(data());
}

// A lock that cannot be made at all is no other instance: the start says which folder and why,
// and ends with 1, never with the running instance's lines.
TEST_F(TarvelCommandLine, ALockFolderThatCannotBeMadeIsNamedWithTheSystemsError) {
  const fs::path file = fs::path(root_.path()) / "a-file";
  std::ofstream(file) << "x";
  const fs::path others = fs::path(root_.path()) / "others-cache";
  fs::create_directories(others / "tarvel-runtime");
  const bool can_give_away = ::chown((others / "tarvel-runtime").c_str(), 4242, 4242) == 0;
  const struct {
    const char* what;
    fs::path cache;
    std::string error;
  } cases[] = {
      {"a cache folder that is a file", file, "Not a directory (os error 20)"},
      {"a lock folder of another user's", others, "Operation not permitted (os error 1)"},
  };
  for (const auto& c : cases) {
    if (c.cache == others && !can_give_away) continue;
    RunResult result = run_command(command({"--tray"}, TARVEL_STAGE_DIR "/Tarvel",
                                           {std::string("DISPLAY=").append(own_display()),
                                            "XDG_CACHE_HOME=" + c.cache.string()}));
    EXPECT_EQ(result.exit_code, 1) << c.what << ": " << result.output;
    EXPECT_EQ(result.output, "无法创建单实例锁的文件夹 " + (c.cache / "tarvel-runtime").string() + "：" + c.error + "\n")
        << c.what;
  }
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
