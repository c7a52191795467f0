#include "common/sync/named_thread.h"

#include "common/sys/process.h"
#include "desktop/browser/shell_open.h"

namespace tarvel::browser {

namespace {

settings::AppError open_refused(std::string_view target) {
  return {settings::ErrorCode::io_error, "无法打开 " + std::string(target)};
}

sys::SpawnOptions detached_options() {
  sys::SpawnOptions options;
  options.stdin_mode = sys::Stdio::Null;
  options.stdout_mode = sys::Stdio::Null;
  options.stderr_mode = sys::Stdio::Null;
  options.new_process_group = true;
  return options;
}

// Nobody waits for the program's end; a detached reaper keeps it from lingering as a zombie.
// Without a thread the program is still started; it lingers as a zombie until Tarvel ends.
void reap_when_ended(sys::Process process) {
  (void)sync::spawn_detached_named("tarvel-reaper", [process = std::move(process)]() mutable { (void)process.wait(); });
}

}  // namespace

const std::string& desktop_opener() {
  static const std::string opener = "/usr/bin/xdg-open";
  return opener;
}

std::expected<void, settings::AppError> shell_open(std::string_view target) { return open_with(desktop_opener(), target); }

std::expected<void, settings::AppError> open_with(const std::string& opener, std::string_view target,
                                                  std::chrono::milliseconds wait) {
  // The opener would read a leading dash as one of its options.
  if (target.starts_with("-")) return std::unexpected(open_refused(target));
  sys::Command command;
  command.program = opener;
  command.args = {std::string(target)};
  auto started = sys::spawn(command, detached_options());
  if (!started) return std::unexpected(open_refused(target));
  sys::Process process = std::move(*started);
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto ended = process.try_wait();
    if (!ended) return std::unexpected(open_refused(target));
    if (*ended) {
      if (**ended != 0) return std::unexpected(open_refused(target));
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Some openers stay until the program they started ends.
  reap_when_ended(std::move(process));
  return {};
}

bool launch_detached(const std::string& program, const std::string& argument) {
  sys::Command command;
  command.program = program;
  command.args = {argument};
  auto started = sys::spawn(command, detached_options());
  if (!started) return false;
  reap_when_ended(std::move(*started));
  return true;
}

}  // namespace tarvel::browser
