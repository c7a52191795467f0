/*
 * Opens the path, uses the open descriptor to confirm that it is a regular file, then reads in
 * chunks up to the limit. Testing the descriptor rather than the path means the file examined is
 * the one read.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "desktop/import/file_prefix.h"

namespace tarvel::imports {

std::expected<std::string, sys::IoError> read_regular_file_prefix(const std::string& path, std::size_t limit) {
  // Non-blocking, so opening a FIFO without a writer returns at once; fstat then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(sys::IoError::last_os_error());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Taken before close, which may overwrite errno.
    sys::IoError error = sys::IoError::last_os_error();
    ::close(fd);
    return std::unexpected(error);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(sys::IoError::with_message(sys::IoErrorKind::Other, "not a regular file"));
  }
  std::string bytes;
  std::size_t expected = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  // The reported size only guides the reservation. The loop stops at the limit or at a zero read,
  // so a file that reports size 0 or grows meanwhile is still read.
  bytes.reserve(std::min(limit, expected));
  char buffer[65536];
  while (bytes.size() < limit) {
    std::size_t want = std::min(sizeof buffer, limit - bytes.size());
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      sys::IoError error = sys::IoError::last_os_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace tarvel::imports
