/*
 * Exercises the start-up cleanup against real processes and folders. FakeCore starts copies of the
 * shell as child processes, copy_shell gives each program an executable path of its own, and
 * wait_until polls until a child has reached the wanted state. The tests check which command lines
 * count as leftovers, which processes are ended, how a process that ignores SIGTERM is dealt with,
 * and which run folders are removed. They depend on /bin/dash and on a mounted /proc.
 */
#include "desktop/shell/startup_cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/log/log.h"
#include "desktop/browser/session_processes.h"
#include "tests/helpers/child_process.h"

namespace tarvel::shell {
namespace {

namespace fs = std::filesystem;

// A copy of the shell as a core program: it waits on its standard input with the given
// arguments on its command line, without a child of its own.
struct FakeCore {
  // The shell runs the built-in `read x` and blocks on the pipe. With `-c`, the word "core"
  // becomes $0 and the arguments after it become positional parameters, so "-d" and its folder
  // show on the command line without the shell acting on them.
  FakeCore(const fs::path& program, const std::vector<std::string>& args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[1]);
      std::vector<std::string> all{program.string(), "-c", "read x", "core"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      // The pointers lead into the strings of `all`, so it must be complete before this loop; a
      // later insert could move them.
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    // The parent keeps the write end open, because end of file on the pipe would let `read` return
    // and the process exit.
    input = fds[1];
  }
  ~FakeCore() {
    ::close(input);
    // Closing the pipe may not end the child, since a process forked later inherits the write end
    // as well. Without the kill, waitpid could then block for good.
    if (running()) ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // A child that was ended stays a zombie until the destructor reaps it, so the state letter
  // decides and not the mere existence of the pid. In "4242 (mihomo) S 1" the letter stands two
  // places after the last ")"; searching from the end copes with a name that holds brackets. A pid
  // that is gone gives an empty text and so false.
  bool running() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && text[close + 2] != 'Z';
  }
  pid_t pid = -1;
  int input = -1;
};

fs::path copy_shell(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file("/bin/dash", to);
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

// Waits up to 250 times 20 ms, about five seconds, and asks once more at the end, so `done` must
// bear repeated calls.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 250 && !done(); ++i) ::usleep(20'000);
  return done();
}

TEST(StartupCleanup, MarkersAreExactPaths) {
  auto markers = leftover_core_markers("/home/u/.tarvel", "/opt/tarvel");
  EXPECT_EQ(markers, (std::vector<std::string>{"/home/u/.tarvel/run", "/opt/tarvel/data/run-", "tarvel-delay-"}));
  // The false cases pin down that case and slash direction count: "run-3" is a leftover, "Run-3"
  // is not.
  const struct {
    const char* command_line;
    bool leftover;
  } cases[] = {
      {"/opt/tarvel/core/mihomo -d /home/u/.tarvel/run/old", true},
      {"/opt/tarvel/core/mihomo -d /tmp/tarvel-delay-x1", true},
      {"/opt/tarvel/core/mihomo -d /opt/tarvel/data/run-3", true},
      {"/opt/tarvel/core/mihomo -d /home/u/.TARVEL/run/old", false},
      {"/opt/tarvel/core/mihomo -d /opt/tarvel/data/Run-3", false},
      {"/opt/tarvel/core/mihomo -d \\home\\u\\.tarvel\\run", false},
      {"/opt/tarvel/core/mihomo -d /srv/other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_leftover_core(c.command_line, markers), c.leftover) << c.command_line;
}

TEST(StartupCleanup, EndsOnlyOurCoresInOurFolders) {
  testing::TempDir dir;
  const fs::path root(dir.path());
  const fs::path data = root / "data";
  const fs::path core = copy_shell(root / "app" / "core" / "mihomo");
  const fs::path other_copy = copy_shell(root / "elsewhere" / "mihomo");
  auto markers = leftover_core_markers(data, root / "app");

  // The first two must be ended. `foreign` is the right program in a folder that is not ours,
  // `copy` is another program in a folder that is, so neither condition is enough by itself.
  FakeCore in_run(core, {"-d", (data / "run" / "old").string()});
  FakeCore delay(core, {"-d", "/tmp/tarvel-delay-x"});
  FakeCore foreign(core, {"-d", (root / "srv").string()});
  FakeCore copy(other_copy, {"-d", (data / "run" / "y").string()});
  // Each is read only once its program's arguments are in place, which comes a little after
  // the fork.
  for (const FakeCore* c : {&in_run, &delay, &foreign, &copy}) {
    ASSERT_TRUE(wait_until([&] { return browser::read_process_command_line(c->pid).find(" core -d ") != std::string::npos; }));
  }
  EXPECT_EQ(browser::read_process_command_line(foreign.pid), core.string() + " -c read x core -d " + (root / "srv").string());

  auto found = browser::find_session_processes(core);
  ASSERT_TRUE(found);
  // Three of the four run from `core`; the copy elsewhere must not be found.
  EXPECT_EQ(found->size(), 3u);

  std::vector<std::string> lines;
  // The sink writes to a local vector, so the previous one has to be back in place before the test
  // returns.
  auto previous = log::set_sink([&](const log::Record& record) { lines.push_back(record.target + " " + record.message); });
  EXPECT_TRUE(end_leftover_cores(core, markers));
  log::set_sink(previous);

  EXPECT_FALSE(in_run.running());
  EXPECT_FALSE(delay.running());
  EXPECT_TRUE(foreign.running());
  EXPECT_TRUE(copy.running());
  // The order in which the processes are ended is not part of the test, so both lists are sorted.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected{"tarvel.engine 已结束上次残留的内核进程 " + std::to_string(in_run.pid),
                                    "tarvel.engine 已结束上次残留的内核进程 " + std::to_string(delay.pid)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST(StartupCleanup, TerminateForcesAProcessThatIgnoresTheRequest) {
  // This object is used for its destructor, which later ends and reaps whatever pid it holds; its
  // first process is replaced at once.
  FakeCore stubborn("/bin/dash", {});
  ::kill(stubborn.pid, SIGKILL);  // replaced below by one that ignores SIGTERM
  ::waitpid(stubborn.pid, nullptr, 0);
  stubborn.pid = ::fork();
  if (stubborn.pid == 0) {
    ::signal(SIGTERM, SIG_IGN);
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(wait_until([&] { return stubborn.running(); }));
  EXPECT_TRUE(browser::terminate_process(static_cast<std::uint32_t>(stubborn.pid), 0.2));
  EXPECT_FALSE(stubborn.running());
  // Pid 0 must be refused, because kill() takes 0 to mean the caller's whole process group.
  EXPECT_FALSE(browser::terminate_process(0, 0.1));
}

TEST(StartupCleanup, RemovesRunSubfoldersOnly) {
  testing::TempDir dir;
  const fs::path root(dir.path());
  const fs::path data = root / "data";
  const fs::path app = root / "app";
  for (const auto& folder : {data / "run" / "old" / "deep", data / "run" / "y", app / "data" / "run-1",
                             app / "data" / "Run-2", app / "data" / "keep", root / "target"}) {
    fs::create_directories(folder);
  }
  std::ofstream(data / "run" / "session.json") << "{}";
  std::ofstream(app / "data" / "run-file") << "x";
  // The links lead to a folder outside both run places; following them would delete `target`,
  // which has to survive.
  fs::create_directory_symlink(root / "target", data / "run" / "link");
  fs::create_directory_symlink(root / "target", app / "data" / "run-link");

  remove_core_run_folders(data, app);

  EXPECT_FALSE(fs::exists(data / "run" / "old"));
  EXPECT_FALSE(fs::exists(data / "run" / "y"));
  EXPECT_FALSE(fs::exists(app / "data" / "run-1"));
  for (const auto& kept : {data / "run" / "session.json", data / "run" / "link", app / "data" / "Run-2",
                           app / "data" / "keep", app / "data" / "run-file", app / "data" / "run-link",
                           root / "target"}) {
    // symlink_status looks at the link itself, so a link counts as kept by its own presence and
    // not by that of its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
}

}  // namespace
}  // namespace tarvel::shell
