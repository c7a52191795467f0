/*
 * Builds the HandoverProcess of the running program: its arguments from /proc, its rights from the
 * effective user id, and a start that spawns a program in its own process group.
 */
#include <unistd.h>

#include <string>

#include "common/sys/files.h"
#include "common/sys/process.h"
#include "desktop/platform/executable_path.h"
#include "desktop/updater/release_launcher.h"

namespace tarvel::updater {

namespace {

// The kernel ends each argument with a NUL, so an empty argument survives as two NULs in a row: a
// NUL NUL b NUL gives "a", "" and "b".
std::vector<std::string> own_arguments() {
  // Unreadable, the arguments count as none.
  std::string raw = sys::read_whole_file("/proc/self/cmdline").value_or(std::string());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (!out.empty()) out.erase(out.begin());
  return out;
}

}  // namespace

HandoverProcess this_process() {
  HandoverProcess process;
  process.arguments = own_arguments();
  process.admin = ::geteuid() == 0;
  process.current_program = [] { return platform::running_executable_path(); };
  process.start = [](const std::vector<std::string>& argv) -> std::expected<void, settings::AppError> {
    sys::Command command;
    // argv must hold the program at least: front() of an empty vector is undefined.
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    sys::SpawnOptions options;
    options.new_process_group = true;
    auto started = sys::spawn(command, options);
    if (!started) return std::unexpected(settings::AppError::io(started.error()));
    return {};
  };
  return process;
}

}  // namespace tarvel::updater
