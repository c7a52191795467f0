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
// or null; channel_dir.
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "desktop/diagnostics/app_log.h"
#include "desktop/service_client/service_client.h"
#include "desktop/settings/app_error.h"
#include "desktop/updater/incremental_update.h"
#include "desktop/updater/release_records.h"
#include "desktop/updater/signed_payload.h"
#include "desktop/updater/staged_update.h"
#include "desktop/updater/staging.h"
#include "desktop/updater/update_manifest.h"

namespace {

namespace fs = std::filesystem;
namespace json = tarvel::json;
namespace settings = tarvel::settings;
namespace updater = tarvel::updater;
using settings::AppError;
using Result = std::expected<json::Value, AppError>;

const json::Value& member(const json::Value& command, std::string_view key) {
  static const json::Value null;
  const json::Value* v = command.get(key);
  return v != nullptr ? *v : null;
}

std::string text_member(const json::Value& command, std::string_view key) {
  const json::Value& v = member(command, key);
  return v.is_string() ? v.as_string() : std::string();
}

Result text_result(std::expected<json::Value, std::string> value) {
  if (!value) return std::unexpected(AppError::refused(value.error()));
  return std::move(*value);
}

Result done(std::expected<void, AppError> value) {
  if (!value) return std::unexpected(value.error());
  return json::Value();
}

using Operation = std::function<Result(const json::Value&)>;

const std::map<std::string, Operation, std::less<>>& operations() {
  static const auto* ops = new std::map<std::string, Operation, std::less<>>{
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
  };
  return *ops;
}

std::string line_text(const json::Value& value) {
  json::PyJsonOptions options;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  return json::py_json_dumps(value, options);
}

std::string answer(const json::Value& command) {
  std::string op = text_member(command, "op");
  auto found = operations().find(op);
  Result result = found == operations().end() ? std::unexpected(AppError::internal("unknown op: " + op))
                                              : found->second(command);
  json::Object out;
  if (result) {
    out.push_back("ok", json::Value(true));
    out.push_back("value", std::move(*result));
  } else {
    out.push_back("ok", json::Value(false));
    out.push_back("code", json::Value(std::string(settings::error_code(result.error()))));
    out.push_back("error", json::Value(result.error().message));
  }
  return line_text(json::Value(std::move(out)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != "session") {
    std::cerr << "usage: tarvel-update session\n";
    return 2;
  }
  tarvel::diagnostics::init_logging();
  for (std::string line; std::getline(std::cin, line);) {
    if (line.empty()) continue;
    auto command = json::parse_json_text(line);
    std::string reply;
    if (!command) {
      AppError error = AppError::invalid_json(command.error());
      reply = line_text(json::Value(
          json::Object{{"ok", false}, {"code", std::string(settings::error_code(error))}, {"error", error.message}}));
    } else {
      reply = answer(*command);
    }
    std::cout << reply << "\n" << std::flush;
    tarvel::diagnostics::flush_log();
  }
  return 0;
}
