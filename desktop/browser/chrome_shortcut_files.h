// The file steps of the icon binding that need the system's own calls.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "desktop/settings/app_error.h"

namespace tarvel::browser {

// `replace` false fails when the destination exists.
std::expected<void, settings::AppError> move_shortcut_into_place(const std::string& from, const std::string& to,
                                                                 bool replace);
std::expected<void, settings::AppError> sync_folder_of(const std::string& path);
// False when the name is taken; the bytes are on disk, with exactly the permission bits of
// `mode`, when it returns true.
std::expected<bool, settings::AppError> create_exclusive_file(const std::string& path, std::string_view bytes,
                                                              unsigned mode);

}  // namespace tarvel::browser
