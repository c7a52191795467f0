// The freedesktop trash and the small file operations of the clean-up.
#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "desktop/clients/local_claude_traces.h"

namespace tarvel::clients {

namespace fs = std::filesystem;

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A folder of the trash and every level above it: each missing one made owner-only, as the
// trash is created when it is first needed; a link anywhere on the way is refused.
bool ensure_folder(const fs::path& folder) {
  if (!folder.is_absolute()) return false;
  fs::path walked = "/";
  for (const fs::path& part : folder.relative_path()) {
    if (part.empty()) continue;
    if (part == "." || part == "..") return false;
    walked /= part;
    if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(walked.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

std::string percent_encode(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
                 c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string deletion_date(std::time_t now) {
  std::tm parts{};
  localtime_r(&now, &parts);
  char buffer[32];
  std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
  return std::string(buffer, length);
}

}  // namespace

TrashResult move_to_trash(const fs::path& path, const fs::path& data_home, std::time_t now) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? TrashResult::missing : TrashResult::denied;
  fs::path trash = data_home / "Trash";
  fs::path files = trash / "files";
  fs::path info = trash / "info";
  if (!ensure_folder(trash) || !ensure_folder(files) || !ensure_folder(info)) return TrashResult::denied;
  std::string name = path.filename().string();
  std::string record = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", percent_encode(path.string()), deletion_date(now));
  for (int n = 1; n < 10000; ++n) {
    std::string candidate = n == 1 ? name : fmt::format("{}.{}", name, n);
    fs::path info_file = info / (candidate + ".trashinfo");
    // The record claims the name first, so two runs never pick the same one.
    int fd = ::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return TrashResult::denied;
    }
    bool written = write_all(fd, record) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
      ::unlink(info_file.c_str());
      return TrashResult::denied;
    }
    fs::path target = files / candidate;
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return TrashResult::moved;
    int error = errno;
    ::unlink(info_file.c_str());
    if (error == EEXIST) continue;
    // Another file system (EXDEV) or no right to move it.
    return TrashResult::denied;
  }
  return TrashResult::denied;
}

bool write_new_file(const fs::path& path, std::string_view bytes) {
  // Written whole beside the target, then linked in: the name is taken only by a complete
  // file, and a file already there is never replaced.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temp = path.parent_path() / fmt::format(".{}.{}.{}", path.filename().string(), ::getpid(), attempt);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    ::close(fd);
    bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
    ::unlink(temp.c_str());
    if (linked) {
      int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
      }
    }
    return linked;
  }
  return false;
}

bool append_to_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool written = write_all(fd, bytes);
  ::close(fd);
  return written;
}

bool owned_by_user_or_root(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return st.st_uid == ::getuid() || st.st_uid == 0;
}

}  // namespace tarvel::clients
