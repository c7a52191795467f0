#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "desktop/api/build_stamp.h"

namespace tarvel::api {

std::expected<FileStamp, sys::IoError> read_file_stamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(sys::IoError::last_os_error());
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  if (info.st_mtim.tv_sec >= 0) {
    stamp.mtime_ns = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u +
                     static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
  }
  return stamp;
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace tarvel::api
