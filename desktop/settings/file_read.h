// Reading one of the application's files whole, with the system's reason on failure.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/sys/io_error.h"

namespace tarvel::settings {

std::expected<std::string, sys::IoError> read_whole_file(const std::filesystem::path& path);

// A path as text for messages and comparisons: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace tarvel::settings
