#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys/io_error.h"
#include "desktop/browser/chrome_shortcut.h"
#include "desktop/browser/chrome_shortcut_files.h"

namespace tarvel::browser {

bool shortcut_process_elevated() { return ::geteuid() == 0; }

std::expected<void, settings::AppError> move_shortcut_into_place(const std::string& from, const std::string& to,
                                                                 bool replace) {
  int rc = replace ? ::rename(from.c_str(), to.c_str())
                   : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0) return std::unexpected(settings::AppError::io(sys::IoError::os(errno)));
  return {};
}

std::expected<void, settings::AppError> sync_folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(settings::AppError::io(sys::IoError::os(errno)));
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(settings::AppError::io(sys::IoError::os(saved)));
  return {};
}

// Created exclusively, never through a planted link.
std::expected<bool, settings::AppError> create_exclusive_file(const std::string& path, std::string_view bytes,
                                                              unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(settings::AppError::io(sys::IoError::os(errno)));
  }
  // The mode exactly, whatever the umask takes away: a launcher's execute bits are what
  // the desktop trusts it by.
  if (::fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) {
    int saved = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(settings::AppError::io(sys::IoError::os(saved)));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int saved = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(settings::AppError::io(sys::IoError::os(saved)));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int saved = errno;
    ::unlink(path.c_str());
    return std::unexpected(settings::AppError::io(sys::IoError::os(saved)));
  }
  return true;
}

}  // namespace tarvel::browser
