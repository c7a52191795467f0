// tarvel-update: the software updater from the shell for checks.
//
//   tarvel-update session
//
// One JSON command {"op": ..., ...} per input line; one compact UTF-8 line per command, in
// order: {"ok":true,"value":V} or {"ok":false,"code":C,"error":T}. TARVEL_HOME is the data
// folder (the application log lands in its logs/tarvel.log) and HOME decides the update
// channel folder.
//
// Ops: verify_signed_payload {envelope, key?} (default: the configured key);
// canonical_payload_text {value}; distribution_config; validate_update_manifest {envelope,
// skip_history}; check_update; read_staged_update (null when nothing is staged);
// stage_update {payload}; safe_relative_path {name, mode?}; verify_release_files {payload};
// release_version_of {path}; active_older_than {record, version}; installed_sequence;
// prune_release_folders; incremental_update {manifest} -> the temporary folder's path (kept)
// or null; channel_dir; launch_update_worker {rollback, version?, program?, start?} -> the job
// file's path (program: the running executable, default the staged Tarvel; the worker is
// started only when start is true); wait_for_parent_exit {pid, created}; is_release_build
// {record, program}.
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "desktop/diagnostics/app_log.h"
#include "desktop/service_client/service_client.h"
#include "desktop/settings/app_error.h"
#include "desktop/updater/incremental_update.h"
#include "desktop/updater/release_records.h"
#include "desktop/updater/signed_payload.h"
#include "desktop/updater/staged_update.h"
#include "desktop/updater/staging.h"
#include "desktop/platform/executable_path.h"
#include "desktop/updater/update_launch.h"
#include "desktop/updater/update_manifest.h"
#include "desktop/updater/update_worker.h"
#include "tools/tool-session/session.h"

namespace {

namespace fs = std::filesystem;
namespace json = tarvel::json;
namespace settings = tarvel::settings;
namespace updater = tarvel::updater;
using settings::AppError;
using Result = tarvel::tools::OpResult;
using tarvel::tools::member;
using tarvel::tools::text_member;

Result text_result(std::expected<json::Value, std::string> value) {
  if (!value) return std::unexpected(AppError::refused(value.error()));
  return std::move(*value);
}

Result done(std::expected<void, AppError> value) {
  if (!value) return std::unexpected(value.error());
  return json::Value();
}

// The staged Tarvel stands for the running program unless the command names one.
Result launch_update_worker(const json::Value& c) {
  fs::path program = text_member(c, "program");
  if (program.empty()) {
    auto tool = tarvel::platform::running_executable_path();
    if (!tool) return std::unexpected(tool.error());
    program = tool->parent_path().parent_path() / "Tarvel";
  }
  const json::Value& version = member(c, "version");
  auto job = updater::write_update_job(member(c, "rollback").truthy(),
                                       version.is_string() ? std::optional(version.as_string()) : std::nullopt, program);
  if (!job) return std::unexpected(job.error());
  if (member(c, "start").truthy()) {
    if (auto started = updater::start_update_worker(program, *job); !started) return std::unexpected(started.error());
  }
  return json::Value(job->string());
}

const tarvel::tools::OpTable& operations() {
  static const auto* ops = new tarvel::tools::OpTable{
      {"verify_signed_payload",
       [](const json::Value& c) {
         std::string key = member(c, "key").is_string() ? text_member(c, "key") : updater::configured_public_key();
         return text_result(updater::verify_signed_payload(member(c, "envelope"), key));
       }},
      {"canonical_payload_text",
       [](const json::Value& c) -> Result { return json::Value(updater::canonical_payload_text(member(c, "value"))); }},
      {"distribution_config", [](const json::Value&) { return text_result(updater::distribution_config()); }},
      {"validate_update_manifest",
       [](const json::Value& c) {
         return updater::validate_update_manifest(member(c, "envelope"), member(c, "skip_history").truthy());
       }},
      {"check_update", [](const json::Value&) { return updater::check_update(); }},
      {"read_staged_update",
       [](const json::Value&) -> Result {
         auto staged = updater::read_staged_update();
         return staged ? std::move(*staged) : json::Value();
       }},
      {"stage_update", [](const json::Value& c) { return updater::stage_update(member(c, "payload")); }},
      {"safe_relative_path",
       [](const json::Value& c) -> Result {
         const json::Value& mode = member(c, "mode");
         std::optional<std::uint32_t> unix_mode;
         if (mode.is_u64()) unix_mode = static_cast<std::uint32_t>(mode.as_u64());
         return json::Value(updater::safe_relative_path(text_member(c, "name"), unix_mode));
       }},
      {"verify_release_files", [](const json::Value& c) { return done(updater::verify_release_files(member(c, "payload"))); }},
      {"release_version_of",
       [](const json::Value& c) -> Result {
         auto version = updater::release_version_of(text_member(c, "path"));
         return version ? json::Value(*version) : json::Value();
       }},
      {"active_older_than",
       [](const json::Value& c) -> Result {
         auto version = updater::parse_release_version(text_member(c, "version"));
         if (!version) return std::unexpected(version.error());
         return json::Value(updater::active_older_than(member(c, "record"), *version));
       }},
      {"installed_sequence",
       [](const json::Value&) -> Result {
         auto sequence = updater::installed_sequence();
         if (!sequence) return std::unexpected(sequence.error());
         return json::Value(*sequence);
       }},
      {"prune_release_folders",
       [](const json::Value&) -> Result {
         updater::prune_release_folders();
         return json::Value();
       }},
      {"incremental_update",
       [](const json::Value& c) -> Result {
         const json::Value& manifest = member(c, "manifest");
         std::string url = text_member(manifest, "url");
         if (!tarvel::service_client::parse_service_url(url)) return json::Value();
         const json::Value* size = manifest.get("size");
         std::uint64_t bytes = size != nullptr && size->is_u64() ? size->as_u64() : 0;
         updater::PackageSource source(url, bytes);
         fs::path releases = updater::update_channel_dir() / "releases";
         std::error_code ec;
         fs::create_directories(releases, ec);
         auto folder = updater::incremental_update(manifest, bytes, source, releases);
         return folder ? json::Value(folder->string()) : json::Value();
       }},
      {"channel_dir", [](const json::Value&) -> Result { return json::Value(updater::update_channel_dir().string()); }},
      {"launch_update_worker", launch_update_worker},
      {"wait_for_parent_exit",
       [](const json::Value& c) -> Result {
         const json::Value& pid = member(c, "pid");
         std::uint32_t id = pid.is_u64() ? static_cast<std::uint32_t>(pid.as_u64()) : 0;
         return json::Value(updater::wait_for_parent_exit(id, member(c, "created")));
       }},
      {"is_release_build",
       [](const json::Value& c) -> Result {
         return json::Value(updater::is_release_build(text_member(c, "record"), text_member(c, "program")));
       }},
  };
  return *ops;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "session") {
    std::cerr << "usage: tarvel-update session\n";
    return 2;
  }
  tarvel::diagnostics::init_logging();
  tarvel::tools::run_session(operations(), [] { tarvel::diagnostics::flush_log(); });
  return 0;
}
