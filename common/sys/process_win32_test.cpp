#include "common/sys/process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/sys/wide_text.h"

namespace tarvel::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test's child program, beside the test binary.
std::string peer() {
  auto self = executable_path();
  EXPECT_TRUE(self);
  return utf8_from_wide((fs::path(wide_from_utf8(self.value_or(""))).parent_path() / L"tarvel_process_peer.exe").wstring());
}

Command peer_command(std::vector<std::string> args) { return Command{peer(), std::move(args), false, {}, {}}; }

SpawnOptions piped_out() {
  SpawnOptions o;
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Pipe;
  return o;
}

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
  if (pipe.is_open()) {
    EXPECT_TRUE(pipe.read_to_end(out).has_value());
  }
  auto code = p->wait();
  EXPECT_TRUE(code.has_value());
  return {out, code.value_or(-1)};
}

// Whether the process is gone within a few seconds.
bool ends_soon(std::uint32_t pid) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void end_process(std::uint32_t pid) {
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
}

std::uint32_t first_line_number(PipeEnd& pipe) {
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    auto n = pipe.read(&c, 1);
    if (!n || *n == 0) break;
    line.push_back(c);
  }
  return static_cast<std::uint32_t>(std::stoul(line.empty() ? "0" : line));
}

TEST(SpawnWindows, ExitCodesAndKills) {
  for (int code : {0, 3, 255, 70000}) {
    EXPECT_EQ(run(peer_command({"exit", std::to_string(code)})).code, code);
  }
  auto p = spawn(peer_command({"wait"}), piped_out());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->try_wait().value(), std::nullopt);
  EXPECT_TRUE(process_alive(p->id()));
  ASSERT_TRUE(p->kill());
  EXPECT_EQ(p->wait().value(), 128 + 9) << "a kill reads as a shell's kill -9";
  EXPECT_TRUE(p->kill()) << "an ended child is not an error";
  EXPECT_TRUE(process_alive(current_process_id()));
  EXPECT_FALSE(process_alive(0));
}

TEST(ProcessStartWindows, RunningAndEndedProcesses) {
  auto self = query_process_start(current_process_id());
  ASSERT_TRUE(self);
  ASSERT_TRUE(*self);
  // This test process began moments ago; the time is in 100 ns units since 1601.
  double created = static_cast<double>(**self - 116'444'736'000'000'000ULL) / 1e7;
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::abs(now - created), 600.0);
  EXPECT_EQ(query_process_start(current_process_id()).value(), *self) << "stable for one process";

  auto child = spawn(peer_command({"wait"}), piped_out());
  ASSERT_TRUE(child);
  auto started = query_process_start(child->id());
  ASSERT_TRUE(started && *started);
  EXPECT_GE(**started, **self);
  ASSERT_TRUE(child->kill());
  // Ended while this process still holds its handle, so its entry remains: it counts as ended.
  std::optional<std::uint64_t> seen = started.value();
  for (int i = 0; i < 100 && seen; ++i) {
    seen = query_process_start(child->id()).value();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(seen);
  EXPECT_FALSE(process_alive(child->id()));
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(query_process_start(child->id()).value(), std::nullopt);
  EXPECT_FALSE(process_alive(child->id()));
  EXPECT_EQ(query_process_start(0).value(), std::nullopt);
}

TEST(SpawnWindows, ArgumentsArriveAsGivenThroughTheQuotedCommandLine) {
  const std::vector<std::string> args = {"plain",      "two words", "",      "tab\there", "quote\"inside", "back\\slash",
                                         "trailing\\", "end\\\\",   "\\\"", "隧道 设置",  "a\\\\\"b"};
  std::vector<std::string> command{"args"};
  command.insert(command.end(), args.begin(), args.end());
  std::string expected;
  for (const std::string& a : args) expected += a + "\n";
  EXPECT_EQ(run(peer_command(command)).out, expected);
}

TEST(SpawnWindows, PipesCarryBytesBothWaysAndStreamsJoin) {
  SpawnOptions o;
  o.stdin_mode = Stdio::Pipe;
  o.stdout_mode = Stdio::Pipe;
  auto p = spawn(peer_command({"echo"}), o);
  ASSERT_TRUE(p);
  std::string sent(1 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  PipeEnd in = p->take_stdin();
  std::thread writer([&] {
    EXPECT_TRUE(in.write_all(sent));
    in.close();
  });
  std::string got;
  PipeEnd out = p->take_stdout();
  EXPECT_TRUE(out.read_to_end(got));
  writer.join();
  EXPECT_EQ(p->wait().value(), 0);
  EXPECT_EQ(got, sent);

  SpawnOptions joined = piped_out();
  joined.stderr_mode = Stdio::SameAsStdout;
  EXPECT_EQ(run(peer_command({"streams"}), joined).out, "out1\nerr\nout2\n");
  SpawnOptions quiet = piped_out();
  quiet.stderr_mode = Stdio::Null;
  EXPECT_EQ(run(peer_command({"streams"}), quiet).out, "out1\nout2\n");
}

TEST(SpawnWindows, EnvironmentAndWorkingFolder) {
  SetEnvironmentVariableW(L"TARVEL_INHERITED", L"yes");
  struct Case {
    bool clear;
    std::vector<EnvVar> env;
    const char* name;
    const char* seen;
  };
  const Case cases[] = {
      {false, {}, "TARVEL_INHERITED", "yes"},
      {false, {{"TARVEL_SET", "隧道"}}, "TARVEL_SET", "隧道"},
      {false, {{"tarvel_inherited", "case"}}, "TARVEL_INHERITED", "case"},  // names match without case
      {false, {{"TARVEL_INHERITED", std::nullopt}}, "TARVEL_INHERITED", "<none>"},
      {true, {{"TARVEL_ONLY", "1"}}, "TARVEL_INHERITED", "<none>"},
  };
  for (const Case& c : cases) {
    Command command = peer_command({"env", c.name});
    command.clear_env = c.clear;
    command.env = c.env;
    EXPECT_EQ(run(command).out, c.seen) << c.name;
  }
  fs::path folder = fs::temp_directory_path() / ("tarvel-cwd-" + std::to_string(current_process_id()));
  fs::create_directories(folder);
  Command in_folder = peer_command({"cwd"});
  in_folder.working_dir = utf8_from_wide(folder.wstring());
  EXPECT_EQ(fs::path(wide_from_utf8(run(in_folder).out)), folder);
  fs::remove_all(folder);
}

TEST(SpawnWindows, StartFailuresLeaveNoChild) {
  struct Case {
    Command command;
    SpawnOptions options;
    std::optional<IoErrorKind> kind;
  };
  Command bad_folder = peer_command({"exit", "0"});
  bad_folder.working_dir = "C:\\no\\such\\folder";
  SpawnOptions narrowed;
  narrowed.capabilities = 0;
  const Case cases[] = {
      {Command{"tarvel-no-such-program", {}, false, {}, {}}, {}, IoErrorKind::NotFound},
      {Command{"C:\\no\\such\\program.exe", {}, false, {}, {}}, {}, IoErrorKind::NotFound},
      {bad_folder, {}, std::nullopt},
      {peer_command({"exit", "0"}), narrowed, std::nullopt},  // no capability sets to narrow here
  };
  for (const Case& c : cases) {
    auto p = spawn(c.command, c.options);
    ASSERT_FALSE(p) << c.command.program;
    if (c.kind) {
      EXPECT_EQ(p.error().kind(), *c.kind) << p.error().text();
    }
  }
  // A bare name is found in PATH.
  Command by_name{"cmd", {"/c", "exit 4"}, false, {}, {}};
  EXPECT_EQ(run(by_name).code, 4);
}

TEST(SpawnWindows, AChildTiedToItsParentEndsWithTheParentsJob) {
  struct Case {
    const char* mode;
    bool ends;
  };
  // "tie" starts its child in its kill-on-close job; "tree" starts it untied.
  const Case cases[] = {{"tie", true}, {"tree", false}};
  for (const Case& c : cases) {
    auto parent = spawn(peer_command({c.mode}), piped_out());
    ASSERT_TRUE(parent);
    PipeEnd out = parent->take_stdout();
    std::uint32_t child = first_line_number(out);
    ASSERT_NE(child, 0u) << c.mode;
    EXPECT_TRUE(process_alive(child));
    ASSERT_TRUE(parent->kill());
    ASSERT_TRUE(parent->wait());
    if (c.ends) {
      EXPECT_TRUE(ends_soon(child)) << c.mode;
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(process_alive(child)) << c.mode;
    }
    end_process(child);
  }
}

TEST(SpawnWindows, KillGroupTakesGrandchildren) {
  SpawnOptions o = piped_out();
  o.new_process_group = true;
  auto parent = spawn(peer_command({"tree"}), o);
  ASSERT_TRUE(parent);
  PipeEnd out = parent->take_stdout();
  std::uint32_t child = first_line_number(out);
  ASSERT_NE(child, 0u);
  ASSERT_TRUE(parent->kill_group());
  EXPECT_EQ(parent->wait().value(), 128 + 9);
  EXPECT_TRUE(ends_soon(child));
  end_process(child);
}

}  // namespace
}  // namespace tarvel::sys
