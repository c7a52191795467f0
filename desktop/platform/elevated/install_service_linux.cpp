// install-service SOURCE: the installer run with administrator rights. Nothing from the
// caller is trusted: the pin is this helper's own build value, the source must be an
// absolute path to a regular file (opened without following links), and only a copy made
// in a fresh root-only folder of the install root, checked after copying, is ever run. The
// release's service files beside the source are copied into that folder beside it, for the
// installer to check against its own build's digests before it installs them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/crypto/digest.h"
#include "common/crypto/random.h"
#include "common/sys/files.h"
#include "desktop/platform/elevated/install_service.h"
#include "desktop/platform/service_file_list.h"

namespace tarvel::platform {
extern const char* const kServiceInstallerPin;
}

namespace tarvel::platform::elevated {

namespace {

constexpr std::uint32_t kDigestMismatch = 101;
constexpr std::uint32_t kRefused = 1;
// No file of a release comes near this; a larger source is not copied.
constexpr std::size_t kCopyLimit = 512u * 1024 * 1024;

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies `source` into `target` and gives the copy's SHA-256 as read back from it; the
// source is read as a regular file only, never through a link.
std::optional<std::string> copy_and_hash(const std::string& source, int target, const std::string& target_path) {
  bool written = true;
  sys::ReadChecks checks;
  checks.no_follow = true;
  checks.limit = kCopyLimit;
  auto copied = sys::read_file_blocks(source, checks, [&](std::string_view bytes) {
    written = written && write_all(target, bytes.data(), bytes.size());
  });
  if (!copied) {
    std::fprintf(stderr, "install-service: the source cannot be read: %s\n", copied.error().text().c_str());
    return std::nullopt;
  }
  if (!written || ::fsync(target) != 0) return std::nullopt;
  // The copy lies in a folder only root can write: read back by its name.
  crypto::Sha256 hasher;
  auto hashed = sys::read_file_blocks(target_path, checks, [&](std::string_view bytes) { hasher.update(bytes); });
  if (!hashed) return std::nullopt;
  auto digest = hasher.finish();
  return crypto::hex_lower(digest);
}

// The release's service files from the source's folder, each a new file of root's in the
// staging folder; one that cannot be copied is left out, and the installer then refuses
// the incomplete release.
void copy_service_files(const std::filesystem::path& from, const std::filesystem::path& folder) {
  std::vector<std::string_view> names{kServiceProgramName};
  names.insert(names.end(), kServiceDataFiles.begin(), kServiceDataFiles.end());
  for (std::string_view name : names) {
    const std::filesystem::path target = folder / name;
    if (target.parent_path() != folder && ::mkdir(target.parent_path().c_str(), 0700) != 0 && errno != EEXIST) continue;
    int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) continue;
    const bool copied = copy_and_hash((from / name).string(), fd, target.string()).has_value();
    ::close(fd);
    if (!copied) ::unlink(target.c_str());
  }
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The installer copy, with the installer's arguments, in its folder, without a shell.
std::uint32_t run_installer(const std::string& program, const std::string& folder) {
  pid_t child = ::fork();
  if (child < 0) return kRefused;
  if (child == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    char* const args[] = {const_cast<char*>(program.c_str()), const_cast<char*>("/VERYSILENT"),
                          const_cast<char*>("/SUPPRESSMSGBOXES"), const_cast<char*>("/NORESTART"),
                          const_cast<char*>("/SP-"), nullptr};
    ::execv(program.c_str(), args);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kRefused;
  }
  return WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                           : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
}

}  // namespace

std::filesystem::path helper_install_root() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return self.parent_path().parent_path();
}

bool accepts_install_service(const std::vector<std::string>& arguments) {
  return arguments.size() == 1 && arguments[0].starts_with('/');
}

std::uint32_t install_service(const std::vector<std::string>& arguments) {
  const std::filesystem::path root = helper_install_root();
  struct stat root_stat {};
  // A folder others could write into would let them swap the copy before it runs.
  if (root.empty() || ::lstat(root.c_str(), &root_stat) != 0 || !S_ISDIR(root_stat.st_mode) ||
      root_stat.st_uid != 0 || (root_stat.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::fputs("install-service: the install root is not root's alone\n", stderr);
    return kRefused;
  }
  struct stat source_stat {};
  if (::lstat(arguments[0].c_str(), &source_stat) != 0 || !S_ISREG(source_stat.st_mode)) {
    std::fputs("install-service: the source is not a regular file\n", stderr);
    return kRefused;
  }

  std::uint8_t id[16];
  crypto::fill_random_bytes(id);
  const std::filesystem::path folder = root / ("Tarvel-update-" + crypto::hex_lower(id));
  const std::filesystem::path target = folder / "TarvelServiceSetup";
  std::uint32_t outcome = kRefused;
  if (::mkdir(folder.c_str(), 0700) != 0) return kRefused;
  int copy = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (copy >= 0) {
    std::optional<std::string> digest = copy_and_hash(arguments[0], copy, target.string());
    ::close(copy);
    if (!digest) {
      outcome = kRefused;
    } else if (!same_text_ignoring_case(*digest, kServiceInstallerPin)) {
      outcome = kDigestMismatch;
    } else {
      copy_service_files(std::filesystem::path(arguments[0]).parent_path(), folder);
      outcome = run_installer(target.string(), folder.string());
    }
  }
  // Whatever the installer left of the copies goes with the folder; nothing in it follows a link.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return outcome;
}

}  // namespace tarvel::platform::elevated
