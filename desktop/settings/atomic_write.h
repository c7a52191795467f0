// Replacing one of the application's own files so that a reader finds the old or the new
// content, never a part: a temporary file in the same folder, flushed, then moved over
// the target. Files are created owner-only; the folder is synced after the move.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::settings {

// How the temporary file is named: the prefix, six random letters and digits, the suffix;
// or, when `fixed` is set, that whole name, created or emptied, which stays beside the
// target when the move over it fails.
struct TempFileName {
  std::string_view prefix = "tmp";
  std::string_view suffix = "";
  std::string_view fixed = "";
};

// A fresh name after the pattern; the caller creates the file exclusively and tries again
// on a clash.
std::string random_temp_name(const TempFileName& pattern);

std::expected<void, AppError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                    const TempFileName& temp_name = {});
// The same, but a folder that cannot be synced after the move is an error: for journals
// that must be on disk before the change they describe is made.
std::expected<void, AppError> write_file_durably(const std::filesystem::path& target, std::string_view bytes,
                                                 const TempFileName& temp_name = {});
// Each platform's replacement under the two writers above: makes the folder, writes and
// syncs a temporary file beside the target, moves it over the target and syncs the folder,
// whose failure is an error only when `folder_sync_required`.
std::expected<void, AppError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                           const TempFileName& temp_name, bool folder_sync_required);
// Creates the folder and its missing parents, owner-only; an existing folder is fine.
std::expected<void, AppError> create_private_folders(const std::filesystem::path& folder);
// One line of json.dumps text (ensure_ascii off, default separators, no final line feed).
std::expected<void, AppError> write_json_file_atomically(const std::filesystem::path& target, const json::Value& value);

}  // namespace tarvel::settings
