// Reading another program's file safely: only a regular file, and only its first bytes,
// so a huge file, a FIFO or a device at that path neither hangs nor exhausts memory.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "common/sys/io_error.h"

namespace tarvel::imports {

// At most `limit` bytes of the regular file at `path`.
std::expected<std::string, sys::IoError> read_regular_file_prefix(const std::string& path, std::size_t limit);

}  // namespace tarvel::imports
