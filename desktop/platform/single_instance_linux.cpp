#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/sys/files.h"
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

// Without a runtime folder, one of the user's own under the cache folder, made 0700 (and
// closed again if someone opened it); nothing when it cannot be made ours.
std::optional<fs::path> fallback_folder() {
  std::optional<fs::path> cache = sys::xdg_base_folder("XDG_CACHE_HOME", ".cache", sys::RelativeValue::ignored,
                                                       sys::effective_user_home);
  if (!cache) return std::nullopt;
  fs::path folder = *cache / "tarvel-runtime";
  std::error_code ec;
  fs::create_directories(*cache, ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!sys::close_own_folder(folder.string())) return std::nullopt;
  return folder;
}

// The user's runtime folder when it is what it should be, else the fallback. Never a
// shared place such as /tmp, where another user could take the name first.
std::optional<fs::path> lock_folder() {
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

std::optional<fs::path> lock_file(std::string_view name) {
  auto folder = lock_folder();
  if (!folder) return std::nullopt;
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
bool try_take_instance_name(std::string_view name) {
  auto path = lock_file(name);
  if (!path) return false;
  // Close-on-exec: a child must not keep the name after this process has gone.
  int fd = open_lock_file(*path);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // The holder's id, so that a second instance finds the window to bring forward.
  std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the window cannot be found by its process.
  }
  // Never closed: the name belongs to this process for its whole life.
  return true;
}

}  // namespace tarvel::platform
