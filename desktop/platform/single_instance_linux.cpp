#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "common/sys/files.h"
#include "common/sys/io_error.h"
#include "common/sys/user_folders.h"
#include "desktop/platform/single_instance.h"

namespace tarvel::platform {

namespace fs = std::filesystem;

namespace {

// A folder only this user can enter: ours, a real folder (no link) and closed to everyone
// else.
bool private_to_us(const fs::path& folder) {
  struct stat st{};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

std::string os_text(int code) { return sys::IoError::os(code).text(); }

// Without a runtime folder, one of the user's own under the cache folder, made 0700 (and
// closed again if someone opened it); when it cannot be made ours, why.
std::expected<fs::path, std::string> fallback_folder() {
  std::optional<fs::path> cache = sys::xdg_base_folder("XDG_CACHE_HOME", ".cache", sys::RelativeValue::ignored,
                                                       sys::effective_user_home);
  if (!cache) return std::unexpected(std::string("无法创建单实例锁的文件夹：找不到用户的缓存文件夹（XDG_CACHE_HOME 或 HOME）"));
  fs::path folder = *cache / "tarvel-runtime";
  auto refused = [&](int code) {
    return std::unexpected(fmt::format("无法创建单实例锁的文件夹 {}：{}", folder.string(), os_text(code)));
  };
  std::error_code ec;
  fs::create_directories(*cache, ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refused(errno);
  errno = 0;
  if (!sys::close_own_folder(folder.string())) {
    // No error of the system's own: the folder is there but another user's.
    return refused(errno != 0 ? errno : EPERM);
  }
  return folder;
}

// The user's runtime folder when it is what it should be, else the fallback. Never a
// shared place such as /tmp, where another user could take the name first.
std::expected<fs::path, std::string> lock_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && private_to_us(runtime)) return fs::path(runtime);
  return fallback_folder();
}

// The name as one file name: "/" (a DISPLAY may hold one) and "%" are written as %XX.
std::string file_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '/' || c == '%') {
      out += c == '/' ? "%2F" : "%25";
    } else {
      out.push_back(c);
    }
  }
  return out + ".lock";
}

std::expected<fs::path, std::string> lock_file(std::string_view name) {
  auto folder = lock_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  return *folder / file_name(name);
}

int open_lock_file(const fs::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

std::optional<std::uint32_t> instance_lock_holder(std::string_view name) {
  auto path = lock_file(name);
  if (!path) return std::nullopt;
  // Whoever holds the lock wrote its process id into the file; a file nobody holds names
  // a process that has gone.
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  if (!held) return std::nullopt;
  auto text = sys::read_file_limited(path->string(), 32);
  if (!text || text->empty() || text->find_first_not_of("0123456789") != std::string::npos || text->size() > 10) {
    return std::nullopt;
  }
  unsigned long pid = std::stoul(*text);
  if (pid == 0 || pid > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

// The name is an exclusive lock on a file in a folder only this user can enter: one process
// holds it, and the kernel lets go of it when that process ends, however it ends.
InstanceTake try_take_instance_name(std::string_view name) {
  auto path = lock_file(name);
  if (!path) return InstanceTake::unavailable(std::move(path.error()));
  // Close-on-exec: a child must not keep the name after this process has gone.
  int fd = open_lock_file(*path);
  if (fd < 0) return InstanceTake::unavailable(fmt::format("无法打开单实例锁文件 {}：{}", path->string(), os_text(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return InstanceTake::held();
    return InstanceTake::unavailable(fmt::format("无法锁定单实例锁文件 {}：{}", path->string(), os_text(code)));
  }
  // The holder's id, so that a second instance finds the window to bring forward.
  std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the window cannot be found by its process.
  }
  // Never closed: the name belongs to this process for its whole life.
  return InstanceTake::taken();
}

std::string session_instance_name() { return single_instance_name(std::getenv("DISPLAY")); }

}  // namespace tarvel::platform
