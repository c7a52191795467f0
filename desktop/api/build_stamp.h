// The build stamp the page compares to notice that the program was replaced: a digest of
// the executable's size and last-write time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "common/sys/io_error.h"

namespace tarvel::api {

struct FileStamp {
  std::uint64_t size = 0;
  // Last write, nanoseconds since 1970 (0 for an earlier time).
  unsigned __int128 mtime_ns = 0;
};

std::expected<FileStamp, sys::IoError> read_file_stamp(const std::filesystem::path& path);

// SHA-256 over the size (8 bytes) and the write time (16 bytes), both little-endian, as
// 64 lower-case hexadecimal digits.
std::string build_stamp_of(const FileStamp& stamp);
std::expected<std::string, sys::IoError> ui_build_stamp(const std::filesystem::path& path);

// The running program's own file.
std::optional<std::filesystem::path> running_executable();

}  // namespace tarvel::api
