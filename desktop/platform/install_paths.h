// The installed tree: `<install root>/Tarvel`, `<install root>/bin/...`. On Linux the
// install root stands where `<Program Files>\Tarvel` stands on Windows.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvel::platform {

// The build value (a test build's endpoints file may name another, member `install_root`).
std::filesystem::path install_root();
// The canonical path of `<install root>/<name>` when it is a regular file there: not a
// link, not a folder, and not resolving outside the install root.
std::optional<std::filesystem::path> installed_app_path(std::string_view name);

#ifdef _WIN32
// The final path of an existing file or folder, links followed; none when it cannot be opened.
std::optional<std::filesystem::path> final_path(const std::filesystem::path& path);
#endif

}  // namespace tarvel::platform
