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
  tarvel::sys::ReadChecks checks;
  checks.limit = limit;
  checks.no_follow = true;
  // Judged on the open file, so it cannot be swapped between check and read.
  checks.accept = [](const tarvel::sys::OpenFileFacts& f) -> std::expected<void, tarvel::sys::IoError> {
    if (f.owner == 0 && (f.mode & (S_IWGRP | S_IWOTH)) == 0) return {};
    return std::unexpected(tarvel::sys::IoError::with_message(tarvel::sys::IoErrorKind::Other, "not root's"));
  };
  auto text = tarvel::sys::read_file_checked(path, checks);
  if (!text) return std::nullopt;
  return std::move(*text);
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
