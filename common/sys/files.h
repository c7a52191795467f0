// Files a program owns: replaced whole so that readers see the old or the new content,
// never a part, and read with a size bound; and standard input, read whole.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/sys/io_error.h"

namespace tarvel::sys {

struct ReplaceOptions {
  unsigned mode = 0600;                  // of the new file
  std::string_view temp_prefix = ".tmp-";  // the temporary file's name: prefix and random letters
};

// Writes a temporary file in the target's folder, flushes it, and renames it over the
// target. On failure the temporary file is removed and the target is untouched.
std::expected<void, IoError> replace_file(const std::string& path, std::string_view bytes,
                                          const ReplaceOptions& options = {});

// Reads at most `limit` bytes; a longer file fails with a message "文件过大".
std::expected<std::string, IoError> read_file_limited(const std::string& path, std::size_t limit);

// Creates the folder and its missing parents with this mode; an existing folder is fine.
std::expected<void, IoError> make_folders(const std::string& path, unsigned mode);

// The size of standard input when it is a regular file; none for a pipe or a terminal.
std::optional<std::size_t> standard_input_file_size();

// Everything up to the end of standard input, read in large blocks (a file in about one
// read, as its size is known). Standard input stays open.
std::expected<std::string, IoError> read_standard_input();

}  // namespace tarvel::sys
