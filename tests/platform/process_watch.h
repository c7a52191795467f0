// Test helpers for watching processes that the test did not start itself (grandchildren,
// children of a helper), through /proc.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sys/process.h"
#include "tests/helpers/child_process.h"

namespace tarvel::testing {

struct ProcState {
  char state = '?';
  std::uint32_t parent = 0;
};

inline std::optional<ProcState> proc_state(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  ProcState s;
  rest >> s.state >> s.parent;
  return s;
}

// Alive and not merely waiting to be collected.
inline bool running(std::uint32_t pid) {
  auto s = proc_state(pid);
  return s && s->state != 'Z' && s->state != 'X';
}

// Polls until the process has ended or the time is up; true when it has ended.
inline bool ends_within(std::uint32_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Kills processes that are not our children, for clean-up after a failed check.
inline void kill_pids(const std::vector<std::uint32_t>& pids) {
  std::vector<std::string> args = {"-9"};
  for (std::uint32_t pid : pids) {
    if (pid != 0 && running(pid)) args.push_back(std::to_string(pid));
  }
  if (args.size() == 1) return;
  sys::SpawnOptions o;
  o.stdout_mode = sys::Stdio::Null;
  o.stderr_mode = sys::Stdio::Null;
  auto p = sys::spawn({"kill", args, false, {}, {}}, o);
  if (p) (void)p->wait();
}

// Kills the listed processes when the test leaves its scope, passed or failed.
struct KillOnExit {
  std::vector<std::uint32_t> pids;
  ~KillOnExit() { kill_pids(pids); }
};

// Ends a child of ours, with its group when it has one, whatever the test did with it.
struct Reaped {
  sys::Process process;
  explicit Reaped(sys::Process p) : process(std::move(p)) {}
  ~Reaped() {
    (void)process.kill_group();
    (void)process.wait();
  }
  sys::Process* operator->() { return &process; }
};

// One line from a pipe, without its line end; none when the pipe ends first.
inline std::optional<std::string> read_line(sys::PipeEnd& pipe) {
  std::string line;
  char ch = 0;
  for (;;) {
    auto n = pipe.read(&ch, 1);
    if (!n || *n == 0) return std::nullopt;
    if (ch == '\n') return line;
    line += ch;
  }
}

// The numbers in a file, one per line.
inline std::vector<std::uint32_t> read_pids(const std::string& file) {
  std::vector<std::uint32_t> pids;
  std::ifstream in(file);
  std::uint32_t pid = 0;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

}  // namespace tarvel::testing
