#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/sys/files.h"
#include "common/sys/io_error.h"
#include "service/owned_file.h"

namespace service {

namespace {

bool trusted(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

}  // namespace

std::optional<std::string> readRootOwned(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  // Judged on the open descriptor, so the file cannot be swapped between check and read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trusted(st)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return out;
}

bool rootOwnedProgram(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && trusted(st);
}

Result<void> safeRunDir(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(tarvel::sys::IoError::last_os_error().text());
    auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto made = tarvel::sys::make_folders(path.substr(0, slash), 0755); !made) return fail(made.error().text());
    }
    if (::mkdir(path.c_str(), 0755) == 0) {
      ::chmod(path.c_str(), 0755);  // clients must reach the socket whatever the umask
    } else if (errno != EEXIST) {
      return fail(tarvel::sys::IoError::last_os_error().text());
    }
    if (::lstat(path.c_str(), &st) != 0) return fail(tarvel::sys::IoError::last_os_error().text());
  }
  if (!S_ISDIR(st.st_mode) || !trusted(st)) return fail("服务管道目录不安全：" + path);
  return {};
}

}  // namespace service
