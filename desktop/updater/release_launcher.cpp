/*
 * Decides whether this start gives way to the release recorded as active, and starts that program
 * if so. False keeps the present program running, an error means that a needed value could not be
 * read or the start failed, and true comes only after the other program was started.
 */
#include "desktop/updater/release_launcher.h"

#include <algorithm>

#include "common/sys/process.h"
#include "desktop/platform/executable_path.h"
#include "desktop/updater/release_records.h"
#include "desktop/updater/release_version.h"
#include "desktop/updater/update_worker.h"
#include "tarvel/build_values.h"

namespace tarvel::updater {

namespace fs = std::filesystem;

std::expected<bool, settings::AppError> run_update_child(const HandoverProcess& process) {
  if (process.admin) return false;
  // Started by the launcher or the update worker: this is the program to run.
  if (std::find(process.arguments.begin(), process.arguments.end(), std::string("--update-child")) != process.arguments.end()) return false;
  auto record = read_active_record();
  if (!record) return std::unexpected(record.error());
  auto running = process.current_program();
  if (!running) return std::unexpected(running.error());
  auto version = parse_release_version(build_values::version);
  if (!version) return std::unexpected(version.error());

  const json::Value* active = record->is_object() ? record->get("active") : nullptr;
  if (active == nullptr || !active->is_string() || active->as_string().empty()) return false;
  const fs::path candidate = active->as_string();
  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link is turned down like a missing
  // file.
  if (fs::symlink_status(candidate, ec).type() != fs::file_type::regular) return false;
  if (!is_release_build(update_channel_dir() / "active.json", candidate)) return false;
  // Without this test the active release would start itself once more.
  if (same_location(candidate, *running)) return false;
  // A program newer than both recorded releases runs itself.
  if (active_older_than(*record, *version)) return false;

  std::vector<std::string> argv = {candidate.string()};
  argv.insert(argv.end(), process.arguments.begin(), process.arguments.end());
  // The flag makes the started program return false at the top of this function, so the hand-over
  // cannot repeat endlessly.
  argv.emplace_back("--update-child");
  if (auto started = process.start(argv); !started) return std::unexpected(started.error());
  return true;
}

std::expected<bool, settings::AppError> run_update_child() { return run_update_child(this_process()); }

}  // namespace tarvel::updater
