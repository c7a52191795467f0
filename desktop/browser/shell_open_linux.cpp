#include <thread>

#include "common/sys/process.h"
#include "desktop/browser/shell_open.h"

namespace tarvel::browser {

namespace {

settings::AppError open_refused(std::string_view target) {
  return {settings::ErrorCode::io_error, "无法打开 " + std::string(target)};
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
  sys::SpawnOptions options;
  options.stdin_mode = sys::Stdio::Null;
  options.stdout_mode = sys::Stdio::Null;
  options.stderr_mode = sys::Stdio::Null;
  options.new_process_group = true;
  sys::Command command;
  command.program = opener;
  command.args = {std::string(target)};
  auto started = sys::spawn(command, options);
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
  // Some openers stay until the program they started ends; nobody waits for that here,
  // but a detached reaper keeps it from lingering as a zombie.
  std::thread([process = std::move(process)]() mutable { (void)process.wait(); }).detach();
  return {};
}

}  // namespace tarvel::browser
