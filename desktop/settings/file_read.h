// Reading one of the application's files whole, with the system's reason on failure.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/sys/io_error.h"

namespace tarvel::settings {

std::expected<std::string, sys::IoError> read_whole_file(const std::filesystem::path& path);

}  // namespace tarvel::settings
