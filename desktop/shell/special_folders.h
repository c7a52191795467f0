// Folders of the user's desktop session.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tarvel::shell {

// The user's desktop folder (XDG_DESKTOP_DIR on Linux).
std::expected<std::filesystem::path, std::string> desktop_folder();

}  // namespace tarvel::shell
