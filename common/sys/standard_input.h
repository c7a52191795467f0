// This process's standard input, read whole.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "common/sys/io_error.h"

namespace tarvel::sys {

// The size of standard input when it is a regular file; none for a pipe or a terminal.
std::optional<std::size_t> standard_input_file_size();

// Everything up to the end of standard input, read in large blocks (a file in about one
// read, as its size is known). Standard input stays open.
std::expected<std::string, IoError> read_standard_input();

}  // namespace tarvel::sys
