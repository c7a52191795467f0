// The build stamp the page compares to notice that the program was replaced: a digest of
// the executable's size and last-write time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/sys/file_stamp.h"
#include "common/sys/io_error.h"

namespace tarvel::api {

using sys::FileStamp;
using sys::read_file_stamp;

// SHA-256 over the size (8 bytes) and the write time (16 bytes), both little-endian, as
// 64 lower-case hexadecimal digits.
std::string build_stamp_of(const FileStamp& stamp);
std::expected<std::string, sys::IoError> ui_build_stamp(const std::filesystem::path& path);

// The running program's own file.
std::optional<std::filesystem::path> running_executable();

}  // namespace tarvel::api
