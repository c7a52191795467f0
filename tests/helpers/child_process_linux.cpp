#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "tests/helpers/child_process.h"

namespace tarvel::testing {

struct ChildProcess::State {
  pid_t pid = -1;
  int out_fd = -1;
  std::thread reader;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string output;
  bool eof = false;  // the reader has seen the end of the output
  std::optional<int> status;
};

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

std::expected<ChildProcess, std::string> ChildProcess::start(const std::vector<std::string>& argv, const std::string& input) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected("pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return std::unexpected("pipe failed");
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("fork failed");
  if (pid == 0) {
    // The child dies with the test process, so a crashed test leaves no server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(out_pipe[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::signal(SIGPIPE, SIG_IGN);
  std::size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::write(in_pipe[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(in_pipe[1]);
  ChildProcess c;
  c.state_ = std::make_unique<State>();
  c.state_->pid = pid;
  c.state_->out_fd = out_pipe[0];
  State* s = c.state_.get();
  s->reader = std::thread([s] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(s->out_fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(s->mutex);
      s->output.append(buf, static_cast<std::size_t>(n));
      s->changed.notify_all();
    }
    ::close(s->out_fd);
    std::lock_guard lock(s->mutex);
    s->eof = true;
    s->changed.notify_all();
  });
  return c;
}

bool ChildProcess::running() { return state_ && !wait(std::chrono::milliseconds(0)); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (!state_) return -1;
  if (state_->status) return state_->status;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(state_->pid, &status, WNOHANG);
    if (r == state_->pid) {
      state_->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // What it wrote before it ended may still be in the pipe: let the reader drain it
      // (bounded, as a child it left behind may hold the pipe open).
      std::unique_lock lock(state_->mutex);
      state_->changed.wait_for(lock, std::chrono::seconds(2), [&] { return state_->eof; });
      return state_->status;
    }
    if (r < 0) {
      state_->status = -1;
      return state_->status;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill() {
  if (!state_ || state_->status) return;
  ::kill(state_->pid, SIGKILL);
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

int ChildProcess::pid() const { return state_ ? state_->pid : -1; }

RunResult run_command(const std::vector<std::string>& argv, const std::string& input, std::chrono::milliseconds timeout) {
  auto c = ChildProcess::start(argv, input);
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
