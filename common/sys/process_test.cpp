/*
 * Starts real shell scripts and system programs through spawn and checks what comes back: exit
 * codes, piped bytes, environment, start errors, kills and start times. Simple cases go through
 * run(), which takes a Command, usually from sh(), with the options of piped_out(), drains
 * standard output and then collects the exit code. Tests that need the child while it lives call
 * spawn themselves and handle its pipe ends and its wait. Process states and start times are
 * checked against /proc, read here independently of the library, so these tests rely on Linux and
 * a POSIX shell.
 */
#include "common/sys/process.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tarvel::sys {
namespace {

namespace fs = std::filesystem;

// State letter and parent of a process from /proc; none when it is gone.
struct ProcState {
  char state;
  std::uint32_t parent;
};

std::optional<ProcState> proc_state(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The program name stands in parentheses and may itself hold spaces or ')', so parsing starts
  // after the last one: "42 (a) b) S 7" gives state S and parent 7.
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  ProcState s{};
  rest >> s.state >> s.parent;
  return s;
}

// An ended process keeps its /proc entry until its parent collects it, so an entry alone does not
// mean it runs; Z and X count as ended.
bool running(std::uint32_t pid) {
  auto s = proc_state(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

Command sh(std::string script) { return Command{"sh", {"-c", std::move(script)}, false, {}, {}}; }

// Standard input is the null device, so a script that reads it sees the end at once instead of
// waiting for a terminal.
SpawnOptions piped_out() {
  SpawnOptions o;
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  return o;
}

// The code is -1 when the start or the wait failed, a value no exit status or signal death gives.
struct Ran {
  std::string out;
  int code;
};

Ran run(const Command& c, SpawnOptions o = piped_out()) {
  auto p = spawn(c, o);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
  if (!p) return {"", -1};
  std::string out;
  PipeEnd pipe = p->take_stdout();
  // There is no pipe to read when the caller chose another mode for standard output, such as Null.
  if (pipe.is_open()) {
    EXPECT_TRUE(pipe.read_to_end(out).has_value());
  }
  // Waiting comes after draining: a child blocked on a full pipe would never end, and the wait
  // would hang.
  auto code = p->wait();
  EXPECT_TRUE(code.has_value());
  return {out, code.value_or(-1)};
}

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("tarvel-sys-" + std::to_string(current_process_id()) + "-" +
                                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(Spawn, ExitCodesAndSignalDeaths) {
  struct Case {
    const char* script;
    int code;
  };
  // A death by signal is reported the shell's way, as 128 plus the signal number: 137 for 9, 143
  // for 15. $$ is the shell's own id, so each script kills itself.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", 128 + 9}, {"kill -15 $$", 128 + 15}};
  for (const Case& c : cases) EXPECT_EQ(run(sh(c.script)).code, c.code) << c.script;
}

TEST(Spawn, PipesCarryBytesBothWays) {
  SpawnOptions o = piped_out();
  o.stdin_mode = Stdio::Pipe;
  o.stderr_mode = Stdio::Pipe;
  auto p = spawn(sh("cat; printf 'e\\0rr' >&2"), o);
  ASSERT_TRUE(p) << p.error().text();
  std::string input(300000, '\0');
  // 7 is odd, so each run of 256 bytes holds every byte value once, NUL and newline included; a
  // text conversion or a shifted block would show.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
  std::string out;
  std::string err;
  // Feed and drain at once: the payload is larger than any pipe buffer.
  std::thread feeder([&, in = p->take_stdin()]() mutable { ASSERT_TRUE(in.write_all(input)); });
  PipeEnd out_pipe = p->take_stdout();
  // cat ends only when its input closes. The feeder thread owns that pipe end, so no copy kept
  // here can hold back the end of this read.
  ASSERT_TRUE(out_pipe.read_to_end(out));
  feeder.join();
  PipeEnd err_pipe = p->take_stderr();
  ASSERT_TRUE(err_pipe.read_to_end(err));
  EXPECT_EQ(p->wait().value_or(-1), 0);
  EXPECT_EQ(out, input);
  // The length is given because the literal holds a NUL; without it the string would stop after
  // "e".
  EXPECT_EQ(err, std::string("e\0rr", 4));
}

TEST(Spawn, StandardErrorJoinsStandardOutputInOrder) {
  SpawnOptions o = piped_out();
  o.stderr_mode = Stdio::SameAsStdout;
  EXPECT_EQ(run(sh("echo 1; echo 2 >&2; echo 3; echo 4 >&2"), o).out, "1\n2\n3\n4\n");
  // With standard output on the null device, standard error goes there too.
  o.stdout_mode = Stdio::Null;
  EXPECT_EQ(run(sh("echo lost >&2; exit 4"), o).code, 4);
}

TEST(Spawn, EnvironmentAndWorkingFolder) {
  TempDir dir;
  Command c = sh("printf '%s|%s|%s|' \"$TARVEL_A\" \"${TARVEL_B-unset}\" \"$(pwd)\"");
  // Changes apply in order: TARVEL_B is set and then removed. The script's ${TARVEL_B-unset}
  // prints "unset" only for a missing variable, so an empty one would fail the test.
  c.env = {{"TARVEL_A", "one"}, {"TARVEL_B", "two"}, {"TARVEL_B", std::nullopt}};
  c.working_dir = dir.path().string();
  EXPECT_EQ(run(c).out, "one|unset|" + dir.path().string() + "|");

  // A cleared environment keeps only what the command sets, PATH included.
  Command bare{"/bin/sh", {"-c", "env"}, true, {{"ONLY", "x"}}, {}};
  std::string env = run(bare).out;
  // A shell may add variables of its own, such as PWD, so single names are looked for rather than
  // the whole output compared.
  EXPECT_NE(env.find("ONLY=x\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;
}

TEST(Spawn, StartFailuresLeaveNoChild) {
  TempDir dir;
  fs::path plain = dir.path() / "plain";
  // A file made by a stream has no execute permission, which gives code 13 (EACCES) below, even
  // for root. Code 2 is ENOENT.
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    Command command;
    IoErrorKind kind;
    int code;
  };
  const Case cases[] = {
      {{"tarvel-no-such-program", {}, false, {}, {}}, IoErrorKind::NotFound, 2},
      {{(dir.path() / "missing").string(), {}, false, {}, {}}, IoErrorKind::NotFound, 2},
      {{plain.string(), {}, false, {}, {}}, IoErrorKind::PermissionDenied, 13},
      {{"", {}, false, {}, {}}, IoErrorKind::NotFound, 2},
      {{"sh", {"-c", "true"}, false, {}, (dir.path() / "gone").string()}, IoErrorKind::NotFound, 2},
      // Looked up in the command's own PATH, not this process's.
      {{"sh", {}, false, {{"PATH", dir.path().string()}}, {}}, IoErrorKind::NotFound, 2},
  };
  for (bool bound : {false, true}) {
    for (const Case& c : cases) {
      SpawnOptions o = piped_out();
      o.kill_on_close = bound;
      auto p = spawn(c.command, o);
      ASSERT_FALSE(p) << c.command.program;
      EXPECT_EQ(p.error().kind(), c.kind) << c.command.program;
      EXPECT_EQ(p.error().os_code(), c.code) << c.command.program;
    }
  }
}

TEST(Spawn, NullDeviceAndInheritedHandles) {
  // Standard input from the null device ends at once.
  EXPECT_EQ(run(sh("cat; echo done")).out, "done\n");
  // A descriptor this process opened without close-on-exec does not reach the child.
  std::FILE* f = std::fopen("/dev/null", "r");
  ASSERT_NE(f, nullptr);
  int fd = fileno(f);
  std::string script = "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo leaked || echo clean";
  EXPECT_EQ(run(sh(script)).out, "clean\n");
  std::fclose(f);
}

TEST(Spawn, WriteToVanishedReaderIsAnErrorNotASignal) {
  // A reader gone before the write, and one that leaves halfway through it (the signal
  // then comes with a short write).
  struct Case {
    const char* script;
    bool wait_first;
  };
  // The first reader is gone before the write starts. The others leave after 70000 bytes or one
  // byte of the 4 MiB, far more than a default pipe holds, so the write is still under way.
  const Case cases[] = {{"exit 0", true}, {"head -c 70000 >/dev/null", false}, {"head -c 1 >/dev/null", false}};
  for (int round = 0; round < 5; ++round) {
    for (const Case& c : cases) {
      SpawnOptions o;
      o.stdin_mode = Stdio::Pipe;
      auto p = spawn(sh(c.script), o);
      ASSERT_TRUE(p);
      if (c.wait_first) {
        ASSERT_EQ(p->wait().value_or(-1), 0);
      }
      PipeEnd in = p->take_stdin();
      auto w = in.write_all(std::string(4 << 20, 'x'));
      ASSERT_FALSE(w) << c.script;
      // 32 is EPIPE. An unhandled SIGPIPE would end this test process before it got here.
      EXPECT_EQ(w.error().os_code(), 32) << c.script;
      // For the first case this is a second wait, which must give the same code again.
      EXPECT_EQ(p->wait().value_or(-1), 0);
    }
  }
}

TEST(Spawn, KillGroupTakesGrandchildren) {
  SpawnOptions o = piped_out();
  o.new_process_group = true;
  // The shell prints the id of its background sleep and then waits, so both are alive when the
  // group is killed.
  auto p = spawn(sh("sleep 30 & echo $!; wait"), o);
  ASSERT_TRUE(p);
  PipeEnd out = p->take_stdout();
  // Read only up to the newline: sleep holds the write end too, so reading to the end would block
  // until it finished.
  std::string line;
  char ch;
  while (out.read(&ch, 1).value_or(0) == 1 && ch != '\n') line += ch;
  std::uint32_t grandchild = std::stoul(line);
  ASSERT_TRUE(running(grandchild));
  EXPECT_EQ(p->try_wait().value(), std::nullopt);
  ASSERT_TRUE(p->kill_group());
  EXPECT_EQ(p->wait().value_or(-1), 128 + 9);
  // The grandchild is not ours to wait for, so its end is polled for, up to 100 times 10 ms, about
  // a second.
  for (int i = 0; i < 100 && running(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running(grandchild));
  // After the child is collected neither kill touches anything.
  EXPECT_TRUE(p->kill());
  EXPECT_TRUE(p->kill_group());
}

TEST(Spawn, KillOnCloseChildOutlivesTheThreadThatAskedForIt) {
  std::optional<Process> child;
  // Linux sends a parent-death signal when the thread that created the child ends, not only when
  // the process does. Joining the thread first shows whether the child survives that.
  std::thread([&] {
    SpawnOptions o;
    o.stdin_mode = Stdio::Pipe;
    o.kill_on_close = true;
    auto p = spawn(sh("cat"), o);
    ASSERT_TRUE(p) << p.error().text();
    child = std::move(*p);
  }).join();
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->kill_on_close());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto s = proc_state(child->id());
  ASSERT_TRUE(s);
  EXPECT_NE(s->state, 'Z');
  EXPECT_EQ(s->parent, current_process_id());
  // End of input lets cat finish by itself with 0; a child ended by a signal would give 128 or
  // more.
  child->take_stdin().close();
  EXPECT_EQ(child->wait().value_or(-1), 0);
  EXPECT_TRUE(start_spawner());
}

TEST(Spawn, CapabilitiesAndNoNewPrivileges) {
  // Dropping capabilities from the bounding set needs privilege.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  SpawnOptions o = piped_out();
  // Bits 10, 12 and 13 are 0x400 + 0x1000 + 0x2000 = 0x3400, the mask expected in the output
  // below.
  o.capabilities = (1ULL << 10) | (1ULL << 12) | (1ULL << 13);
  o.no_new_privs = true;
  Command c;
  c.program = "/bin/grep";
  c.args = {"-E", "^(CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs):", "/proc/self/status"};
  Ran r = run(c, o);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "CapInh:\t0000000000000000\nCapPrm:\t0000000000003400\nCapEff:\t0000000000003400\n"
            "CapBnd:\t0000000000003400\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\n");
}

TEST(Spawn, BothOutputStreamsIntoOneFileThroughTwoHandles) {
  std::string path = std::filesystem::temp_directory_path() / ("tarvel-two-handles-" + std::to_string(current_process_id()));
  auto first = open_for_writing(path);
  ASSERT_TRUE(first);
  // A duplicate shares the file position with its source; opening the path a second time would
  // give a separate position, and the streams would overwrite each other.
  auto second = first->duplicate();
  ASSERT_TRUE(second);
  Command command;
  command.program = "sh";
  command.args = {"-c", "echo one; echo two >&2; echo three"};
  SpawnOptions options;
  options.stdout_mode = Stdio::File;
  options.stderr_mode = Stdio::File;
  // The index is the stream number, 1 for output and 2 for error. Both handles must stay open here
  // until spawn has returned.
  options.files[1] = second->native();
  options.files[2] = first->native();
  auto child = spawn(command, options);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->wait(), 0);
  auto reader = open_for_reading(path);
  ASSERT_TRUE(reader);
  std::string text;
  ASSERT_TRUE(reader->read_to_end(text));
  // One shared position: the lines follow one another instead of overwriting.
  EXPECT_EQ(text, "one\ntwo\nthree\n");
  std::filesystem::remove(path);
}

TEST(ProcessStart, RunningEndedAndZombieProcesses) {
  using namespace std::chrono_literals;
  auto self = query_process_start(current_process_id());
  ASSERT_TRUE(self);
  // The outer result tells whether the query worked, the inner one whether there is such a
  // process.
  ASSERT_TRUE(*self);
  // This test process began moments ago; the time is in 100 ns units since 1601.
  double created = static_cast<double>(**self - 116'444'736'000'000'000ULL) / 1e7;
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::abs(now - created), 600.0);
  EXPECT_EQ(query_process_start(current_process_id()).value(), *self) << "stable for one process";
  EXPECT_TRUE(process_alive(current_process_id()));

  auto child = spawn(Command{"sleep", {"30"}, false, {}, {}}, {});
  ASSERT_TRUE(child);
  auto started = query_process_start(child->id());
  ASSERT_TRUE(started && *started);
  // Equality is allowed because start times are coarse enough for two processes to share one.
  EXPECT_GE(**started, **self);
  EXPECT_TRUE(process_alive(child->id()));
  ASSERT_TRUE(child->kill());
  // Killed but not yet reaped: a zombie no longer counts, for either question.
  std::optional<std::uint64_t> seen = started.value();
  // The kill takes effect a little later, so the query is repeated for up to about two seconds.
  for (int i = 0; i < 100 && seen; ++i) {
    seen = query_process_start(child->id()).value();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(seen);
  // Finding the zombie shows that the empty answer came from its state and not from a missing
  // entry; '?' stands for an entry already gone.
  ASSERT_EQ(proc_state(child->id()).value_or(ProcState{'?', 0}).state, 'Z') << "still unreaped";
  EXPECT_FALSE(process_alive(child->id()));
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(query_process_start(child->id()).value(), std::nullopt);
  EXPECT_FALSE(process_alive(child->id()));
  EXPECT_EQ(query_process_start(0).value(), std::nullopt);
  EXPECT_FALSE(process_alive(0));
}

#ifndef _WIN32
// Across processes a process is told by its start after boot, which no step of the wall clock
// moves; its seconds are where the wall clock places that start now (boot time read afresh).
TEST(ProcessStart, TheStampIsTheStartAfterBootAndTheSecondsTheWallClocksPlacingNow) {
  auto child = spawn(Command{"sleep", {"30"}, false, {}, {}}, {});
  ASSERT_TRUE(child);
  auto start = query_process_start_now(child->id());
  ASSERT_TRUE(start && *start);
  std::ifstream stat_file("/proc/" + std::to_string(child->id()) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // Skipping ") " makes the state, field 3 of the line, the first one read. The 19 reads below
  // take fields 3 to 21, leaving field 22, the start in clock ticks after boot.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 0; i < 19; ++i) fields >> field;
  std::uint64_t ticks = 0;
  fields >> ticks;
  std::ifstream proc_stat("/proc/stat");
  std::uint64_t btime = 0;
  for (std::string line; std::getline(proc_stat, line);) {
    if (line.starts_with("btime ")) btime = std::stoull(line.substr(6));
  }
  const auto tps = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  EXPECT_EQ((*start)->stamp, ticks);
  // The division drops part seconds: at 100 ticks a second, 12345 ticks add 123 seconds to the
  // boot time.
  EXPECT_EQ((*start)->unix_seconds, btime + ticks / tps);
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(query_process_start_now(child->id()).value(), std::nullopt);
  EXPECT_EQ(query_process_start_now(0).value(), std::nullopt);
}
#endif

}  // namespace
}  // namespace tarvel::sys
