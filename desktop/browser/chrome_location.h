// Which browser files count as the installed Google Chrome, and the path rules the Chrome
// features share: lexical normalisation, a classification of local paths that follows links,
// variable expansion of registered values, machine-wide folders and shortcut hashes.
// Everything here only reads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/settings/app_error.h"

namespace tarvel::browser {

enum class PathKind { File, Directory, Missing };

// Registered programs first (the user's, then the machine's), then the standard folders;
// no path twice.
std::vector<std::string> find_chrome_executables();
bool is_chrome_exe_path(std::string_view path);
// The path's file name is Chrome's ("chrome" or "chromium", in any case).
bool is_chrome_file_name(std::string_view path);
// The file is one a Google Chrome package installed (its package file list names it).
bool is_google_chrome_exe(std::string_view path);
// None for anything that is not a plain local path: relative, a link chain past 32 rounds,
// a relative link, a network or optical file system, an unusable component name.
std::optional<PathKind> path_kind(std::string_view path);
std::string_view path_kind_name(PathKind kind);
std::string normalize_path(std::string_view path);
bool same_path(std::string_view a, std::string_view b);
std::expected<bool, settings::AppError> is_machine_wide_path(std::string_view path);
// A plain desktop entry of at most 1 MiB whose SHA-256 in lower-case hex is `hash`.
bool lnk_matches_hash(std::string_view path, std::string_view hash);
std::string expand_vars(std::string_view text);
bool is_reserved_name(std::string_view name);

}  // namespace tarvel::browser
