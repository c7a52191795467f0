#include "desktop/platform/process_runner.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "common/sync/named_thread.h"
#include "common/sync/spawn_failure.h"

namespace tarvel::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(20);
// How long the output of a program that ended after its time-out is awaited: its pipes close
// as it ends unless something it started still holds them.
constexpr auto kLateOutputWait = std::chrono::seconds(10);

// One output stream's whole contents, handed over once by its reader thread.
struct Drained {
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  std::optional<std::string> bytes;  // none when the reader ended without a result
};

// The readers and the writer are detached: a program that leaves a child holding its
// pipes must not keep the caller waiting past the deadline. Each is false when its thread
// cannot be started.
bool start_reader(sys::PipeEnd pipe, std::shared_ptr<Drained> slot) {
  return sync::spawn_detached_named("tarvel-cmd-read", [pipe = std::move(pipe), slot]() mutable {
    // A fault (no memory for the output) still ends the stream, without a result.
    std::optional<std::string> bytes;
    (void)sync::run_guarded("tarvel-cmd-read", [&] {
      std::string buffer;
      (void)pipe.read_to_end(buffer);  // a read error ends the stream; keep what came
      bytes = std::move(buffer);
    });
    pipe.close();
    std::lock_guard lock(slot->mutex);
    slot->bytes = std::move(bytes);
    slot->ended = true;
    slot->cv.notify_all();
  });
}

bool start_writer(sys::PipeEnd pipe, std::string input) {
  return sync::spawn_detached_named("tarvel-cmd-write", [pipe = std::move(pipe), input = std::move(input)]() mutable {
    // The program may exit or close its input early; that is its answer, not ours.
    (void)pipe.write_all(input);
    pipe.close();
  });
}

std::optional<std::string> receive(Drained& slot, Clock::time_point deadline) {
  std::unique_lock lock(slot.mutex);
  if (!slot.cv.wait_until(lock, deadline, [&] { return slot.ended; })) return std::nullopt;
  return std::move(slot.bytes);
}

std::expected<CommandOutput, sys::IoError> collect(std::int32_t exit_code, Drained& out, Drained& err,
                                                   bool capture_stderr, Clock::time_point until) {
  CommandOutput result;
  result.exit_code = exit_code;
  auto out_bytes = receive(out, until);
  if (!out_bytes) return std::unexpected(sys::IoError::of_kind(sys::IoErrorKind::TimedOut));
  result.stdout_bytes = std::move(*out_bytes);
  if (capture_stderr) {
    auto err_bytes = receive(err, until);
    if (!err_bytes) return std::unexpected(sys::IoError::of_kind(sys::IoErrorKind::TimedOut));
    result.stderr_bytes = std::move(*err_bytes);
  }
  return result;
}

sys::IoError kill_after(sys::Process& process, sys::IoError error) {
  (void)process.kill_group();
  (void)process.wait();
  return error;
}

}  // namespace

std::expected<CommandOutput, sys::IoError> run_command(const sys::Command& command, std::optional<std::string> input,
                                                       bool capture_stderr, std::chrono::milliseconds timeout) {
  sys::SpawnOptions options;
  options.stdin_mode = input ? sys::Stdio::Pipe : sys::Stdio::Null;
  options.stdout_mode = sys::Stdio::Pipe;
  options.stderr_mode = capture_stderr ? sys::Stdio::Pipe : sys::Stdio::Null;
  options.new_process_group = true;
  options.no_window = true;
  auto spawned = sys::spawn(command, options);
  if (!spawned) return std::unexpected(spawned.error());
  sys::Process process = std::move(*spawned);
  const Clock::time_point deadline = Clock::now() + timeout;

  auto out = std::make_shared<Drained>();
  auto err = std::make_shared<Drained>();
  bool started = (!input || start_writer(process.take_stdin(), std::move(*input))) &&
                 start_reader(process.take_stdout(), out) &&
                 (!capture_stderr || start_reader(process.take_stderr(), err));
  // Without its readers the program could block on a full pipe until the deadline.
  if (!started) return std::unexpected(kill_after(process, sync::spawn_failure()));

  for (;;) {
    auto status = process.try_wait();
    if (!status) return std::unexpected(kill_after(process, status.error()));
    // The program has ended; a child of its own may still hold the pipes open, so the output
    // is awaited only until the deadline and nothing is killed.
    if (*status) return collect(static_cast<std::int32_t>(**status), *out, *err, capture_stderr, deadline);
    auto now = Clock::now();
    if (now >= deadline) {
      // A program of another user (the root helper once pkexec has started it) cannot be
      // ended from here: waited for, it ran to its own end, and that is its result.
      if (process.kill_group()) {
        return std::unexpected(kill_after(process, sys::IoError::of_kind(sys::IoErrorKind::TimedOut)));
      }
      auto ended = process.wait();
      if (!ended) return std::unexpected(ended.error());
      return collect(static_cast<std::int32_t>(*ended), *out, *err, capture_stderr, Clock::now() + kLateOutputWait);
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, kPoll));
  }
}

}  // namespace tarvel::platform
