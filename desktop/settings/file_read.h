// Paths of the application's files as the common/sys readers and messages take them.
#pragma once

#include <filesystem>
#include <string>

namespace tarvel::settings {

// A path in the form the common/sys file calls take: its own bytes on Linux, UTF-8 on
// Windows, so that no name is lost to the narrow code page.
std::string sys_path(const std::filesystem::path& path);

// A path as text for messages and comparisons: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tarvel::settings
