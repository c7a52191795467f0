// Child processes for integration tests: started with piped standard streams, their output
// collected, and killed when the handle goes (or when the test process dies).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::testing {

// What of the child's output is collected: standard output and error in one buffer, or
// standard error alone (standard output thrown away), to show where a message goes.
enum class Streams { output_and_error, error_only };

class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;

  // The `streams` go into one buffer; `input` is written to standard input, which is then
  // closed.
  static std::expected<ChildProcess, std::string> start(const std::vector<std::string>& argv, const std::string& input = {},
                                                        Streams streams = Streams::output_and_error);

  bool running();
  // The exit code (128 + signal for a signal), or nothing when it is still running at the time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill();
  std::string output() const;
  // Waits until the output holds `text`; false at the time-out.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const;
  int pid() const;
  // Kills the process when it still runs and returns all it wrote.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct RunResult {
  int exit_code = -1;  // -1 when it had to be killed at the time-out
  std::string output;
};
RunResult run_command(const std::vector<std::string>& argv, const std::string& input = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(20),
                      Streams streams = Streams::output_and_error);

// A fresh folder under the system's temporary folder, removed with the handle.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tarvel::testing
