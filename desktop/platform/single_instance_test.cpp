#include "desktop/platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "common/sys/io_error.h"
#include "common/sys/process.h"
#include "tests/platform/process_watch.h"
#include "tests/helpers/scoped_env.h"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::ScopedEnv;
using testing::TempDir;

std::string unique_name(const char* what) {
  return std::string("Tarvel.Test.") + what + "." + std::to_string(sys::current_process_id()) + "." +
         std::to_string(Clock::now().time_since_epoch().count());
}

double timed(bool& result, const std::string& name, double wait) {
  auto start = Clock::now();
  result = acquire_instance_lock(name, wait).took();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A python3 child that runs `script` with `argument` and holds on once it printed its
// first line.
struct Holder {
  std::optional<sys::Process> process;
  sys::PipeEnd out;  // kept open, so that the child's line never meets a closed pipe
  explicit Holder(const std::string& script, const std::string& argument) {
    sys::Command command{"/usr/bin/python3", {"-c", script + "print('held', flush=True)\ntime.sleep(30)\n", argument},
                         false, {}, {}};
    sys::SpawnOptions options;
    options.stdout_mode = sys::Stdio::Pipe;
    auto child = sys::spawn(command, options);
    if (!child) return;
    out = child->take_stdout();
    char buffer[6] = {};
    if (out.read(buffer, 5)) process = std::move(*child);
  }
  ~Holder() {
    if (process) {
      (void)process->kill();
      (void)process->wait();
    }
  }
};

// Locks live in a runtime folder of the test's own.
class SingleInstance : public ::testing::Test {
 protected:
  SingleInstance() { ::chmod(runtime_.path().c_str(), 0700); }
  fs::path runtime() const { return runtime_.path(); }

  TempDir runtime_;
  ScopedEnv runtime_variable_{"XDG_RUNTIME_DIR", runtime_.path()};
};

TEST_F(SingleInstance, FirstTakerKeepsTheName) {
  const std::string name = unique_name("first");
  bool got = false;
  timed(got, name, 0);
  EXPECT_TRUE(got);
  // Held by this very process now: a second taker, even here, loses.
  struct Case {
    double wait;
    double at_least;
    double below;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{0, 0, 0.2}, {-5, 0, 0.2}, {nan, 0, 0.2}, {0.6, 0.6, 1.5}};
  for (const Case& c : cases) {
    double took = timed(got, name, c.wait);
    EXPECT_FALSE(got) << c.wait;
    EXPECT_GE(took, c.at_least) << c.wait;
    EXPECT_LT(took, c.below) << c.wait;
  }
  EXPECT_TRUE(acquire_instance_lock(unique_name("other"), 0).took());
}

TEST_F(SingleInstance, TheHolderIsFoundByItsProcess) {
  const std::string held = unique_name("held");
  EXPECT_EQ(instance_lock_holder(held), std::nullopt) << "nobody holds it yet";
  ASSERT_TRUE(acquire_instance_lock(held, 0).took());
  EXPECT_EQ(instance_lock_holder(held), sys::current_process_id());
  EXPECT_EQ(mode_of(runtime() / (held + ".lock")), 0600u);

  // Held by another process: the child's id, not ours; once it has ended, nobody's, though
  // its id is still written in the file.
  const std::string other = unique_name("child");
  std::optional<Holder> holder;
  holder.emplace("import fcntl, os, sys, time\n"
                 "f = open(sys.argv[1], 'w')\n"
                 "fcntl.flock(f, fcntl.LOCK_EX)\n"
                 "f.write(str(os.getpid()))\n"
                 "f.flush()\n",
                 (runtime() / (other + ".lock")).string());
  ASSERT_TRUE(holder->process);
  const std::uint32_t child = holder->process->id();
  EXPECT_EQ(instance_lock_holder(other), child);
  EXPECT_EQ(acquire_instance_lock(other, 0).state, InstanceTake::State::held);
  holder.reset();
  EXPECT_EQ(instance_lock_holder(other), std::nullopt);
  EXPECT_TRUE(acquire_instance_lock(other, 0).took());
  EXPECT_EQ(instance_lock_holder(other), sys::current_process_id());
}

// The abstract socket names that earlier builds took are open to every user of the
// machine: whoever holds one, the start goes on.
TEST_F(SingleInstance, AnotherProcessHoldingTheSharedSocketNameDoesNotStopATake) {
  const std::string name = unique_name("squatted");
  Holder squatter("import os, socket, sys, time\n"
                  "a = socket.socket(socket.AF_UNIX)\n"
                  "a.bind('\\0' + sys.argv[1])\n"
                  "b = socket.socket(socket.AF_UNIX)\n"
                  "b.bind('\\0' + sys.argv[1] + '.' + str(os.getuid()))\n",
                  name);
  ASSERT_TRUE(squatter.process);
  EXPECT_TRUE(acquire_instance_lock(name, 0).took());
  EXPECT_EQ(instance_lock_holder(name), sys::current_process_id());
}

// Where the lock file goes: the runtime folder only when it is the user's own and closed;
// else a 0700 folder under the user's cache folder, closed again when found open.
TEST_F(SingleInstance, TheLockLivesInAFolderOnlyTheUserCanEnter) {
  TempDir world;
  const fs::path home = fs::path(world.path()) / "home";
  const fs::path open_runtime = fs::path(world.path()) / "open-runtime";
  const fs::path shared = fs::path(world.path()) / "shared";
  const fs::path cache = fs::path(world.path()) / "cache";
  fs::create_directories(home);
  fs::create_directories(open_runtime);
  fs::create_directories(shared);
  ::chmod(open_runtime.c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  const struct Case {
    const char* what;
    std::optional<std::string> runtime;
    std::optional<std::string> cache_home;
    fs::path folder;
  } cases[] = {
      {"no runtime folder", std::nullopt, std::nullopt, home / ".cache" / "tarvel-runtime"},
      {"an empty one", "", std::nullopt, home / ".cache" / "tarvel-runtime"},
      {"one others may enter", open_runtime.string(), std::nullopt, home / ".cache" / "tarvel-runtime"},
      {"a shared one", shared.string(), std::nullopt, home / ".cache" / "tarvel-runtime"},
      {"a relative one", "run", std::nullopt, home / ".cache" / "tarvel-runtime"},
      {"a cache folder named", std::nullopt, cache.string(), cache / "tarvel-runtime"},
      {"the user's own", runtime().string(), cache.string(), runtime()},
  };
  ScopedEnv home_variable("HOME", home.string());
  for (const Case& c : cases) {
    ScopedEnv runtime_variable("XDG_RUNTIME_DIR", c.runtime);
    ScopedEnv cache_variable("XDG_CACHE_HOME", c.cache_home);
    const std::string name = unique_name("where");
    ASSERT_TRUE(acquire_instance_lock(name, 0).took()) << c.what;
    EXPECT_EQ(instance_lock_holder(name), sys::current_process_id()) << c.what;
    EXPECT_EQ(mode_of(c.folder / (name + ".lock")), 0600u) << c.what;
    EXPECT_EQ(mode_of(c.folder), 0700u) << c.what;
    EXPECT_EQ(fs::is_empty(shared), true) << c.what;
    EXPECT_EQ(fs::is_empty(open_runtime), true) << c.what;
  }
  // A fallback folder that was opened up is closed again; a display with "/" in its name
  // is one file.
  const fs::path fallback = home / ".cache" / "tarvel-runtime";
  ::chmod(fallback.c_str(), 0755);
  ScopedEnv runtime_variable("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv cache_variable("XDG_CACHE_HOME", std::nullopt);
  const std::string name = unique_name("slash") + ".unix/:0";
  ASSERT_TRUE(acquire_instance_lock(name, 0).took());
  EXPECT_EQ(mode_of(fallback), 0700u);
  EXPECT_EQ(mode_of(fallback / (name.substr(0, name.find('/')) + "%2F:0.lock")), 0600u);
}

// No private folder can be made: every attempt says which and why, at once even with a wait,
// and takes nothing anywhere else.
TEST_F(SingleInstance, ALockThatCannotBeMadeSaysWhy) {
  TempDir world;
  const fs::path file = fs::path(world.path()) / "file";
  std::ofstream(file) << "x";
  const fs::path runtime_file = fs::path(world.path()) / "cache-with-file";
  fs::create_directories(runtime_file);
  std::ofstream(runtime_file / "tarvel-runtime") << "x";
  const fs::path others = fs::path(world.path()) / "others";
  fs::create_directories(others / "tarvel-runtime");
  ::chmod((others / "tarvel-runtime").c_str(), 0700);
  const bool can_give_away = ::chown((others / "tarvel-runtime").c_str(), 4242, 4242) == 0;
  const struct Case {
    const char* what;
    fs::path cache;
    int error;
  } cases[] = {
      {"a cache folder that is a file", file, ENOTDIR},
      {"a lock folder that is a file", runtime_file, ENOTDIR},
      {"a lock folder of another user's", others, EPERM},
  };
  for (const Case& c : cases) {
    if (c.error == EPERM && !can_give_away) continue;
    ScopedEnv runtime_variable("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv cache_variable("XDG_CACHE_HOME", c.cache.string());
    const std::string name = unique_name("nowhere");
    auto start = Clock::now();
    InstanceTake take = acquire_instance_lock(name, 5);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0) << c.what;
    EXPECT_EQ(take.state, InstanceTake::State::unavailable) << c.what;
    EXPECT_EQ(take.failure, "无法创建单实例锁的文件夹 " + (c.cache / "tarvel-runtime").string() + "：" +
                                sys::IoError::os(c.error).text())
        << c.what;
    EXPECT_EQ(instance_lock_holder(name), std::nullopt) << c.what;
  }
  // A lock file that cannot be opened (a link, which is never followed) says so too.
  const std::string name = unique_name("linked");
  fs::create_symlink(file, runtime() / (name + ".lock"));
  InstanceTake take = try_take_instance_name(name);
  EXPECT_EQ(take.state, InstanceTake::State::unavailable);
  EXPECT_EQ(take.failure, "无法打开单实例锁文件 " + (runtime() / (name + ".lock")).string() + "：" +
                              sys::IoError::os(ELOOP).text());
}

TEST(SingleInstanceName, OneNamePerGraphicalSession) {
  EXPECT_EQ(single_instance_name(nullptr), "Tarvel.SingleInstance");
  EXPECT_EQ(single_instance_name(""), "Tarvel.SingleInstance");
  EXPECT_EQ(single_instance_name(":7"), "Tarvel.SingleInstance.:7");
  EXPECT_NE(single_instance_name(":7"), single_instance_name(":70"));
  ScopedEnv display("DISPLAY", ":7");
  EXPECT_EQ(session_instance_name(), "Tarvel.SingleInstance.:7");
}

}  // namespace
}  // namespace tarvel::platform
