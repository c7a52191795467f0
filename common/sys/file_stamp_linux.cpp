/*
 * Builds a stamp from stat, which follows links, so a link yields its target's size and time.
 */
#include <sys/stat.h>

#include "common/sys/file_stamp.h"

namespace tarvel::sys {

std::expected<FileStamp, IoError> read_file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(IoError::last_os_error());
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  // A time before 1970 keeps the default 0 instead of wrapping to a huge unsigned value.
  if (info.st_mtim.tv_sec >= 0) {
    stamp.mtime_ns = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                     static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
  }
  return stamp;
}

}  // namespace tarvel::sys
