#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/clients/download_file.h"

namespace tarvel::clients {

namespace {

// Enough fresh names that only a folder we cannot write to ends the search.
constexpr int kNameTries = 100;

}  // namespace

std::expected<DownloadFile, sys::IoError> DownloadFile::create_in(const std::filesystem::path& folder) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = folder / temporary_download_name();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return DownloadFile(fd, std::move(path));
    if (errno != EEXIST || attempt + 1 >= kNameTries) return std::unexpected(sys::IoError::last_os_error());
  }
}

DownloadFile::DownloadFile(DownloadFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
  other.path_.clear();
}

DownloadFile::~DownloadFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<void, sys::IoError> DownloadFile::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(sys::IoError::last_os_error());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, sys::IoError> DownloadFile::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(sys::IoError::last_os_error());
  return {};
}

std::expected<void, sys::IoError> DownloadFile::set_mode(unsigned mode) {
  // On the descriptor, so that the umask plays no part.
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return std::unexpected(sys::IoError::last_os_error());
  return {};
}

std::expected<void, sys::IoError> DownloadFile::commit_to(const std::filesystem::path& target) {
  int closing = ::close(fd_);
  fd_ = -1;
  if (closing != 0 && errno != EINTR) return std::unexpected(sys::IoError::last_os_error());
  if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(sys::IoError::last_os_error());
  path_.clear();
  // The rename is durable once the folder is synced; a folder that cannot be is no failure.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<ZoneMark, sys::IoError> mark_downloaded_file(const std::filesystem::path& path) {
  if (::setxattr(path.c_str(), "user.Zone.Identifier", kZoneIdentifier.data(), kZoneIdentifier.size(), 0) == 0) {
    return ZoneMark{true};
  }
  if (errno == ENOTSUP) return ZoneMark{false};
  return std::unexpected(sys::IoError::last_os_error());
}

std::expected<std::filesystem::path, sys::IoError> create_temporary_folder(const std::filesystem::path& folder) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path path = folder / temporary_download_name();
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST || attempt + 1 >= kNameTries) return std::unexpected(sys::IoError::last_os_error());
  }
}

}  // namespace tarvel::clients
