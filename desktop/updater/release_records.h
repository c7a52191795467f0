// The release folders of the update channel and the records beside them: active.json (the
// release that runs), staged.json (the release waiting to be installed), the release
// version of an executable, safe package member names and the check of a release folder
// against the signed file list.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/digest.h"
#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/updater/release_version.h"

namespace tarvel::updater {

using settings::AppError;

// The program of a release inside its folder, and its key in the signed file list.
inline constexpr std::string_view kReleaseProgram = "Tarvel/Tarvel";
inline constexpr std::string_view kFilesInvalid = "更新文件清单无效。";
inline constexpr std::string_view kReusedFileDiffers = "复用的文件与签名清单不一致。";
// Limits of a release: listed files and their bytes, also the limits of unpacking.
inline constexpr std::size_t kMaxReleaseFiles = 20000;
inline constexpr std::uint64_t kMaxReleaseBytes = 1610612736;

struct ReleaseFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

// HOME, else the password database's home of the current user.
std::filesystem::path user_home_dir();

// <channel>/releases/<id>/Tarvel/Tarvel.
std::filesystem::path release_executable_path(std::string_view id);

// The parsed active.json, an empty object when the file cannot be looked at.
std::expected<json::Value, AppError> read_active_record();
// A JSON parse whose error is the reader's message with its position.
std::expected<json::Value, AppError> parse_json_text(std::string_view text);
// The `sequence` of active.json, 0 when there is none.
std::expected<double, AppError> installed_sequence();
// True when `version` is newer than the active release and the one it replaced.
bool active_older_than(const json::Value& record, const ReleaseVersion& version);
// The version text of the release whose program is `executable`.
std::optional<std::string> release_version_of(const std::filesystem::path& executable);

std::filesystem::path absolute_path(const std::filesystem::path& path);
bool same_location(const std::filesystem::path& a, const std::filesystem::path& b);

// A package member name that stays inside the folder it is unpacked into and names no
// device or symbolic link; `mode` is the member's Unix mode when the package records one.
bool safe_relative_path(std::string_view name, std::optional<std::uint32_t> mode = std::nullopt);
// The folder joined with the name's segments, empty and "." segments left out.
std::filesystem::path package_member_path(const std::filesystem::path& folder, std::string_view name);
// The key under which two names count as the same file: lower-cased, "ß" as "ss".
std::string duplicate_key(std::string_view name);
bool is_sha256_hex(std::string_view text);

// Feeds the file to `state`, read in pieces of 8192 bytes (an interrupted read is repeated);
// the number of bytes fed, or the read's error.
std::expected<std::uint64_t, AppError> sha256_of_reader(const std::filesystem::path& path, crypto::Sha256& state);
std::expected<std::string, AppError> file_sha256_hex(const std::filesystem::path& path);
// The signed `files` list by its rules, nothing when the payload has none.
std::expected<std::optional<std::vector<ReleaseFile>>, AppError> release_files_of(const json::Value& payload);
std::expected<void, AppError> verify_reused_file(const std::vector<ReleaseFile>& files,
                                                 const std::filesystem::path& folder);
std::expected<void, AppError> verify_release_files(const json::Value& payload);

std::expected<void, AppError> write_staged_update(const std::filesystem::path& executable, const json::Value& envelope);
// Deletes release folders that no record, job or the running program names; any doubt
// about the records deletes nothing.
void prune_release_folders();
// Deletes package.zip and the .partial- folders of releases; errors are ignored.
void remove_update_leftovers();
// The creation time in Unix seconds of a running process, none when it does not run.
std::optional<std::uint64_t> process_started_at(std::uint32_t pid);

// ".partial-" and 16 hexadecimal digits of fresh random bytes: the name a folder is moved
// to before it is deleted.
std::string random_removal_name();
// ".partial-" and six random letters or digits.
std::string random_partial_name();

}  // namespace tarvel::updater
