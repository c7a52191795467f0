#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "common/sys/files.h"
#include "common/sys/process.h"
#include "tests/helpers/child_process.h"

namespace tarvel::testing {

struct ChildProcess::State {
  sys::Process process;
  std::thread reader;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string output;
  bool eof = false;  // the reader has seen the end of the output
  std::optional<int> status;
};

namespace {

// The spawn returns once the exec has closed its report pipe, but the kernel lays out the new
// program's arguments only after that: a test reading /proc/<pid>/cmdline right away can see
// none. Waiting here lets every test read the child as it was started.
void wait_for_arguments(std::uint32_t pid) {
  const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    auto text = sys::read_whole_file(cmdline);
    if (!text || !text->empty()) return;  // gone already, or its arguments are there
    if (!sys::process_alive(pid)) return;  // an exited child has no arguments at all
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
  if (!state_) return;
  kill();
  if (state_->reader.joinable()) state_->reader.join();
}

ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (state_) {
      kill();
      if (state_->reader.joinable()) state_->reader.join();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

std::expected<ChildProcess, std::string> ChildProcess::start(const std::vector<std::string>& argv, const std::string& input,
                                                              Streams streams) {
  if (argv.empty()) return std::unexpected("no program to start");
  sys::Command command{argv.front(), {argv.begin() + 1, argv.end()}, false, {}, {}};
  const bool error_only = streams == Streams::error_only;
  sys::SpawnOptions options;
  options.stdin_mode = sys::Stdio::Pipe;
  options.stdout_mode = error_only ? sys::Stdio::Null : sys::Stdio::Pipe;
  options.stderr_mode = error_only ? sys::Stdio::Pipe : sys::Stdio::SameAsStdout;
  // The child dies with the test process, so a crashed test leaves no server behind.
  options.kill_on_close = true;
  auto process = sys::spawn(command, options);
  if (!process) return std::unexpected("cannot start " + argv.front() + ": " + process.error().text());
  ChildProcess c;
  c.state_ = std::make_unique<State>();
  State* s = c.state_.get();
  s->process = std::move(*process);
  // The reader runs before the input is written, so a child that answers while it reads
  // cannot block on a full output pipe.
  s->reader = std::thread([s, out = error_only ? s->process.take_stderr() : s->process.take_stdout()]() mutable {
    char buf[4096];
    while (true) {
      auto n = out.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      std::lock_guard lock(s->mutex);
      s->output.append(buf, *n);
      s->changed.notify_all();
    }
    out.close();
    std::lock_guard lock(s->mutex);
    s->eof = true;
    s->changed.notify_all();
  });
  // A child that exits without reading all of it only makes the write fail.
  sys::PipeEnd in = s->process.take_stdin();
  (void)in.write_all(input);
  wait_for_arguments(s->process.id());
  return c;
}

bool ChildProcess::running() { return state_ && !wait(std::chrono::milliseconds(0)); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (!state_) return -1;
  if (state_->status) return state_->status;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto ended = state_->process.try_wait();
    if (ended && *ended) {
      state_->status = **ended;
      // What it wrote before it ended may still be in the pipe: let the reader drain it
      // (bounded, as a child it left behind may hold the pipe open).
      std::unique_lock lock(state_->mutex);
      state_->changed.wait_for(lock, std::chrono::seconds(2), [&] { return state_->eof; });
      return state_->status;
    }
    if (!ended) {
      state_->status = -1;
      return state_->status;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill() {
  if (!state_ || state_->status) return;
  (void)state_->process.kill();
  wait(std::chrono::seconds(10));
}

std::string ChildProcess::output() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mutex);
  return state_->output;
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) const {
  if (!state_) return false;
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->output.find(text) != std::string::npos; });
}

std::string ChildProcess::finish() {
  if (!state_) return {};
  kill();
  if (state_->reader.joinable()) state_->reader.join();
  return output();
}

int ChildProcess::pid() const { return state_ ? static_cast<int>(state_->process.id()) : -1; }

RunResult run_command(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds timeout,
                      Streams streams) {
  auto c = ChildProcess::start(argv, input, streams);
  if (!c) return RunResult{-1, c.error()};
  auto code = c->wait(timeout);
  RunResult r;
  if (!code) {
    c->kill();
    r.exit_code = -1;
  } else {
    r.exit_code = *code;
  }
  r.output = c->finish();
  return r;
}

TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = std::filesystem::temp_directory_path() / ("tarvel-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace tarvel::testing
