// Files a program owns: replaced whole so that readers see the old or the new content,
// never a part, and read with a size bound; and standard input, read whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

#ifndef _WIN32
// What a checked read knows of the open file before it reads a byte of it.
struct OpenFileFacts {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  unsigned owner = 0;  // user id
  unsigned mode = 0;   // permission bits
  std::int64_t changed_ns = 0;  // last status change, since the epoch
};

struct ReadChecks {
  // More bytes than this fail with "文件过大"; none: no bound.
  std::optional<std::size_t> limit;
  // A link as the path's last part fails with the system's "too many levels of links".
  bool no_follow = false;
  // Judged on the open file, so that it cannot be swapped between the check and the read;
  // an error it gives ends the read with that error.
  std::function<std::expected<void, IoError>(const OpenFileFacts&)> accept;
  // The largest piece read_file_blocks hands on at a time.
  std::size_t block_size = 1 << 20;
};

// Reads a regular file as read_file_limited does (no wait on a FIFO, devices refused), with
// these checks.
std::expected<std::string, IoError> read_file_checked(const std::string& path, const ReadChecks& checks);
// The same, handing each block to `block` as it is read rather than keeping the content.
std::expected<void, IoError> read_file_blocks(const std::string& path, const ReadChecks& checks,
                                              const std::function<void(std::string_view)>& block);

// The records of a character device that gives one record per read (the kernel log), read
// without waiting until it has no more; a record overwritten while it was read is skipped.
// Anything but a character device is refused as "not a character device".
std::expected<std::vector<std::string>, IoError> read_device_records(const std::string& path);

// The folder at `path` (never through a link) is this user's and closed to everyone else,
// closed (0700) here when it was open; false when it is not a folder of this user's or it
// cannot be closed.
bool close_own_folder(const std::string& path);
#endif

// Creates the folder and its missing parents with this mode; an existing folder is fine.
std::expected<void, IoError> make_folders(const std::string& path, unsigned mode);

// The size of standard input when it is a regular file; none for a pipe or a terminal.
std::optional<std::size_t> standard_input_file_size();

// Everything up to the end of standard input, read in large blocks (a file in about one
// read, as its size is known). Standard input stays open.
std::expected<std::string, IoError> read_standard_input();

}  // namespace tarvel::sys
