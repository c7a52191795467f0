/*
 * Prepares the switch to another release and hands it to a separate worker process.
 * launch_update_worker finds the running program, write_update_job chooses and checks the target
 * and records it in a JSON job file, and start_update_worker spawns the running program with that
 * file's path. The target comes from staged.json for an update and from the active record for a
 * rollback; both ways yield a Target, so the job is built the same way for either. The job file is
 * written last, so a refused switch leaves no job behind.
 */
#include "desktop/updater/update_launch.h"

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "common/crypto/random.h"
#include "common/json/value.h"
#include "common/log/log.h"
#include "common/sys/files.h"
#include "common/sys/process.h"
#include "desktop/platform/executable_path.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/file_read.h"
#include "desktop/updater/release_records.h"
#include "desktop/updater/release_version.h"
#include "desktop/updater/update_manifest.h"
#include "tarvel/build_values.h"

namespace tarvel::updater {

namespace fs = std::filesystem;

namespace {

using settings::AppError;

std::expected<std::string, AppError> read_text(const fs::path& path) {
  auto text = sys::read_whole_file(path.string());
  if (!text) return std::unexpected(AppError::io(std::move(text.error())));
  return std::move(*text);
}

// Null covers both a missing member and one that is not text, so a value such as 12 is handled
// exactly like an absent one. The pointer refers into the JSON value and must not outlive it.
const std::string* text_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member == nullptr ? nullptr : member->if_string();
}

// What the job says of its target besides the path.
struct Target {
  // Empty when the active record yields no program to go back to; write_update_job then refuses
  // the switch.
  std::string program;
  json::Value sequence;
  json::Value version;
};

// With 0.15.45 running from its installed path and an active release of 0.15.40, the active
// program is the target. Run from the active release itself, the choice falls to `previous`. If
// that is no text either, the program stays empty and the refusal is left to write_update_job.
std::expected<Target, AppError> rollback_target(const json::Value& active, const fs::path& running) {
  auto current = parse_release_version(build_values::version);
  if (!current) return std::unexpected(current.error());
  Target target;
  const std::string* recorded = text_member(active, "active");
  // A newer program that is not the active one goes back to the active release.
  if (recorded != nullptr && !recorded->empty() && !same_location(*recorded, running) &&
      active_older_than(active, *current)) {
    target.program = *recorded;
  } else if (const std::string* previous = text_member(active, "previous")) {
    target.program = *previous;
  }
  // An empty path is not looked up, and a program without a known version goes into the job as
  // null.
  auto version = target.program.empty() ? std::nullopt : release_version_of(target.program);
  target.version = version ? json::Value(*version) : json::Value();
  const json::Value* sequence = active.get("sequence");
  target.sequence = sequence != nullptr ? *sequence : json::Value(std::uint64_t{0});
  return target;
}

// Checks the staged release again at the moment of switching, because the record, the manifest's
// validity and the files can all have changed since staging.
std::expected<Target, AppError> apply_target(const std::optional<std::string>& expected_version) {
  fs::path staged_path = update_channel_dir() / "staged.json";
  auto text = read_text(staged_path);
  if (!text) return std::unexpected(text.error());
  auto staged = parse_json_text(*text);
  if (!staged) return std::unexpected(staged.error());
  const json::Value* manifest = staged->is_object() ? staged->get("manifest") : nullptr;
  if (manifest == nullptr) return std::unexpected(settings::missing_key_error("manifest"));
  // Validation includes the history rules here, so a manifest that has expired or whose sequence
  // has been installed since staging is refused.
  auto payload = validate_update_manifest(*manifest, false);
  if (!payload) return std::unexpected(payload.error());
  const std::string* version = text_member(*payload, "version");
  // If the caller expects 0.16.0 and 0.17.0 is staged by now, the switch is refused. Without an
  // expected version, whichever version is staged is accepted.
  if (expected_version && (version == nullptr || *version != *expected_version)) {
    return std::unexpected(AppError::refused(std::string(kStagedVersionChanged)));
  }
  const std::string* digest = text_member(*payload, "sha256");
  Target target;
  // The path is derived from the verified digest; the record's own `executable` only has to agree
  // with it and is never used as the target itself.
  target.program = settings::path_text(release_executable_path(digest != nullptr ? *digest : std::string()));
  const std::string* executable = text_member(*staged, "executable");
  if (executable == nullptr || *executable != target.program) {
    return std::unexpected(AppError::refused(std::string(kStagedPathInvalid)));
  }
  // When the files no longer verify, the record is removed so that later reads find nothing
  // staged. If the removal fails, its I/O error is returned in place of the refusal.
  if (!verify_release_files(*payload)) {
    std::error_code ec;
    fs::remove(staged_path, ec);
    if (ec) return std::unexpected(AppError::io(sys::IoError::os(ec.value())));
    return std::unexpected(AppError::refused(std::string(kStagedFilesChanged)));
  }
  const json::Value* sequence = payload->get("sequence");
  target.sequence = sequence != nullptr ? *sequence : json::Value();
  target.version = version != nullptr ? json::Value(*version) : json::Value();
  return target;
}

// symlink_status does not follow links, so a symbolic link to a program does not count, nor does a
// folder. A missing path or a failed lookup gives false without throwing.
bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

}  // namespace

std::expected<void, std::string> system_random(std::span<std::uint8_t> out) {
  if (!crypto::try_fill_random_bytes(out)) return std::unexpected(std::string("RAND_bytes reported no entropy"));
  return {};
}

// Each byte gives two digits, so 0x5c becomes "5c" (5 from the high half, 12 from the low) and
// 0x0F keeps its leading zero.
std::string draw_job_id(const RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto drawn = random(bytes); !drawn) fatal(fmt::format("the system random number generator failed: {}", drawn.error()));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  for (std::uint8_t byte : bytes) {
    id.push_back(kDigits[byte >> 4]);
    id.push_back(kDigits[byte & 0x0F]);
  }
  return id;
}

std::expected<fs::path, AppError> write_update_job(bool rollback, const std::optional<std::string>& version,
                                                   const std::optional<fs::path>& program,
                                                   const RandomSource& random) {
  // Read first in both directions: an unreadable active record stops an update as well as a
  // rollback.
  auto active = read_active_record();
  if (!active) return std::unexpected(active.error());
  fs::path running;
  if (program) {
    running = *program;
  } else {
    auto found = platform::running_executable_path();
    if (!found) return std::unexpected(found.error());
    running = *found;
  }
  auto target = rollback ? rollback_target(*active, running) : apply_target(version);
  if (!target) return std::unexpected(target.error());
  if (!is_regular_file(target->program)) return std::unexpected(AppError::refused(std::string(kNoReleaseToSwitch)));

  const std::string id = draw_job_id(random);
  const fs::path channel = update_channel_dir();
  const std::uint32_t parent = sys::current_process_id();
  json::Object job;
  job.push_back("parent", json::Value(static_cast<std::uint64_t>(parent)));
  // A process id can be reused after its process ends; the start time tells this process from a
  // later one with the same id. 0 means the start time could not be read.
  job.push_back("parent_created", json::Value(process_started_at(parent).value_or(0)));
  job.push_back("target", json::Value(target->program));
  job.push_back("previous", json::Value(settings::path_text(running)));
  job.push_back("sequence", std::move(target->sequence));
  job.push_back("version", std::move(target->version));
  job.push_back("from_version", json::Value(std::string(build_values::version)));
  job.push_back("home", json::Value(settings::path_text(settings::data_dir())));
  job.push_back("channel", json::Value(std::string("commercial")));
  // Shares the id with the job file, so the two names belong together. Only the path is recorded;
  // the file is not created here.
  job.push_back("ready", json::Value(settings::path_text(channel / fmt::format("ready-{}", id))));
  fs::path path = channel / fmt::format("job-{}.json", id);
  if (auto written = settings::write_json_file_atomically(path, json::Value(std::move(job))); !written) {
    return std::unexpected(written.error());
  }
  return path;
}

// Success means that the process was spawned, not that the switch has been carried out.
std::expected<void, AppError> start_update_worker(const fs::path& program, const fs::path& job) {
  sys::Command command;
  command.program = program.string();
  command.args = {"--update-worker", job.string()};
  sys::SpawnOptions options;
  options.stdin_mode = sys::Stdio::Null;
  options.stdout_mode = sys::Stdio::Null;
  options.stderr_mode = sys::Stdio::Null;
  options.new_process_group = true;
  auto started = sys::spawn(command, options);
  if (!started) return std::unexpected(AppError::io(started.error()));
  return {};
}

// The path is looked up once and used twice, so the job's `previous` and the program that runs as
// the worker are the same file.
std::expected<void, AppError> launch_update_worker(bool rollback, const std::optional<std::string>& version) {
  auto running = platform::running_executable_path();
  if (!running) return std::unexpected(running.error());
  auto job = write_update_job(rollback, version, *running);
  if (!job) return std::unexpected(job.error());
  return start_update_worker(*running, *job);
}

}  // namespace tarvel::updater
