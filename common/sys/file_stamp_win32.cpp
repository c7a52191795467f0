/*
 * Builds a stamp from the attributes Windows reports for a path, joining split 32-bit halves and
 * moving the time from 1601 to 1970.
 */
#include <windows.h>

#include "common/sys/file_stamp.h"

namespace tarvel::sys {

std::expected<FileStamp, IoError> read_file_stamp(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) return std::unexpected(IoError::last_os_error());
  FileStamp stamp;
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // File times count 100 ns steps from 1601.
  constexpr std::uint64_t kUnixEpoch = 116'444'736'000'000'000ull;
  std::uint64_t ticks =
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  // An earlier time would wrap in the unsigned subtraction, so it stays 0. One tick past the epoch
  // gives 100 ns.
  if (ticks >= kUnixEpoch) stamp.mtime_ns = static_cast<unsigned __int128>(ticks - kUnixEpoch) * 100u;
  return stamp;
}

}  // namespace tarvel::sys
