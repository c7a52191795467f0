// The staged probe with its standard streams piped to the test: lines in, events out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/sys/process.h"

namespace tarvel::testing {

// Starts the staged probe as a child process and turns its standard output into a queue of lines
// that a test takes as JSON events. One background thread reads the pipe and appends whole lines
// under `mutex_`; `next`, `until` and `outputEnded` wait on `cv_` in the caller's thread. Commands
// go straight down the input pipe. A failed spawn leaves a session with no reader thread, which
// `started()` reports.
inline const std::string kProbeProgram = std::string(TARVEL_STAGE_DIR) + "/bin/tarvel-probe-linux-amd64";
inline const std::string kCoreProgram = std::string(TARVEL_STAGE_DIR) + "/core/mihomo";

class ProbeSession {
 public:
  explicit ProbeSession(std::vector<sys::EnvVar> env = {}) {
    sys::Command cmd;
    cmd.program = kProbeProgram;
    cmd.env = std::move(env);
    sys::SpawnOptions options;
    options.stdin_mode = sys::Stdio::Pipe;
    options.stdout_mode = sys::Stdio::Pipe;
    options.stderr_mode = sys::Stdio::Null;
    options.kill_on_close = true;
    auto child = sys::spawn(cmd, options);
    if (!child) return;
    process_ = std::move(*child);
    in_ = process_.take_stdin();
    out_ = process_.take_stdout();
    // Started in the body, when every member exists: the thread uses `mutex_`, `cv_` and `lines_`,
    // which are declared after `reader_`.
    reader_ = std::thread([this] { readLines(); });
  }
  // The kill comes first because the reader blocks until the output pipe ends; a join before it
  // could wait for ever.
  ~ProbeSession() {
    (void)process_.kill();
    in_.close();
    if (reader_.joinable()) reader_.join();
    (void)process_.wait();
  }

  bool started() const { return reader_.joinable(); }
  sys::Process& process() { return process_; }

  void send(const json::Object& command) { (void)in_.write_all(json::compact_json(json::Value(command), {}) + "\n"); }
  void closeInput() { in_.close(); }

  // The next event, or none at the time-out or the end of the output.
  std::optional<json::Value> next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // `ended_` wakes a waiter as soon as the output ends. Lines still queued then are handed out
    // first; only an empty queue gives none.
    if (!cv_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; })) return std::nullopt;
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    auto parsed = json::parse_json_text(line);
    if (!parsed) return json::Value("unparsed: " + line);
    return std::move(*parsed);
  }

  // Events up to and including the first whose kind is one of `last`.
  std::vector<json::Value> until(std::initializer_list<const char*> last, std::chrono::milliseconds timeout) {
    std::vector<json::Value> out;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // One deadline covers the whole call: with 500 ms and an event after 200, the next wait gets
      // at most 300. A time-out of 0 returns nothing, even with events queued.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      auto e = next(left);
      if (!e) return out;
      out.push_back(*e);
      const json::Value* kind = e->get("kind");
      for (const char* k : last) {
        if (kind != nullptr && *kind == json::Value(k)) return out;
      }
    }
  }

  // True says nothing about the queue: `next` may still have events to give.
  bool outputEnded(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }

 private:
  // A read may stop in mid-line: "a\nb" queues `a` and keeps `b` in `pending` for the next read.
  // Text with no newline at the end of the output is not queued.
  void readLines() {
    std::string pending;
    char buf[4096];
    while (true) {
      auto n = out_.read(buf, sizeof buf);
      if (!n || *n == 0) break;
      pending.append(buf, *n);
      std::size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines_.push_back(pending.substr(0, eol));
        pending.erase(0, eol + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    cv_.notify_all();
  }

  sys::Process process_;
  sys::PipeEnd in_;
  sys::PipeEnd out_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool ended_ = false;
};

// A member of an event, null when it has none.
inline json::Value member(const json::Value& e, const char* key) {
  const json::Value* v = e.get(key);
  return v != nullptr ? *v : json::Value();
}

// A missing member and one of another type both give an empty string.
inline std::string text(const json::Value& e, const char* key) {
  const json::Value* v = e.get(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

}  // namespace tarvel::testing
