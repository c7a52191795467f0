// Files a program owns: replaced whole so that readers see the old or the new content,
// never a part, and read with a size bound; and standard input, read whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/sys/io_error.h"

namespace tarvel::sys {

struct ReplaceOptions {
  unsigned mode = 0600;                  // of the new file
  std::string_view temp_prefix = ".tmp-";  // the temporary file's name: prefix, six random letters
  std::string_view temp_suffix = "";       // and this suffix
  // When set, the temporary file's whole name instead (in the target's folder): created or
  // emptied, and left in place when the move over the target fails.
  std::string_view temp_name = "";
  // The folder is synced after the move; by default a folder that cannot be synced is no
  // error (the content is in place), but journals that must be on disk before the change
  // they describe ask for it to be one.
  bool folder_sync_required = false;
  // Off only for records of the current run that nothing needs after a power loss: readers
  // still find the old or the new content, but neither is flushed to the disk.
  bool durable = true;
};

// The step of a replacement that failed, and the path it concerns: the temporary file for
// its creation and writing, the folder for its sync, none for the others.
enum class ReplaceStep { create_temp, write_temp, sync_temp, close_temp, rename, sync_folder };
struct ReplaceFailure {
  ReplaceStep step;
  IoError error;
  std::string path;
};

// Writes a temporary file in the target's folder, flushes it, and renames it over the
// target. On failure the target is untouched and the temporary file is removed, except a
// named one whose move failed. A creation that failed with "exists" had run out of fresh
// temporary names.
std::expected<void, ReplaceFailure> replace_file_reporting(const std::string& path, std::string_view bytes,
                                                           const ReplaceOptions& options = {});
std::expected<void, IoError> replace_file(const std::string& path, std::string_view bytes,
                                          const ReplaceOptions& options = {});

// Reads a whole regular file of at most `limit` bytes; a longer file fails with a message
// "文件过大". A folder fails as the system's "is a directory", a FIFO, socket or device as
// "not a regular file" without waiting for a writer; a read error (a /proc entry of a process
// that has ended) is returned, never thrown.
std::expected<std::string, IoError> read_file_limited(const std::string& path, std::size_t limit);
// The same for files whose size nothing bounds.
std::expected<std::string, IoError> read_whole_file(const std::string& path);
// The last `count` bytes of a regular file (all of a shorter one), up to its end as it is
// when the read gets there.
std::expected<std::string, IoError> read_file_tail(const std::string& path, std::size_t count);
// The first `count` bytes of a regular file (all of a shorter one); the rest is never read.
std::expected<std::string, IoError> read_file_head(const std::string& path, std::size_t count);
// At most `count` bytes from `offset` of a regular file; none at or past its end.
std::expected<std::string, IoError> read_file_at(const std::string& path, std::uint64_t offset, std::size_t count);

// Creates the folder and its missing parents with this mode; an existing folder is fine.
std::expected<void, IoError> make_folders(const std::string& path, unsigned mode);

// The size of standard input when it is a regular file; none for a pipe or a terminal.
std::optional<std::size_t> standard_input_file_size();

// Everything up to the end of standard input, read in large blocks (a file in about one
// read, as its size is known). Standard input stays open.
std::expected<std::string, IoError> read_standard_input();

}  // namespace tarvel::sys
