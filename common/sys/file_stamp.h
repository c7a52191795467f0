// A file's size and last-write time, which together tell that the file was replaced or
// written again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "common/sys/io_error.h"

namespace tarvel::sys {

struct FileStamp {
  std::uint64_t size = 0;
  // Last write, nanoseconds since 1970 (0 for an earlier time).
  unsigned __int128 mtime_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

std::expected<FileStamp, IoError> read_file_stamp(const std::filesystem::path& path);

}  // namespace tarvel::sys
