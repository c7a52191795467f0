/*
 * Replaces the ownership record without exposing a half-written one: the text goes into a
 * temporary file in the data folder, which is then renamed over the record. A draft owns an open
 * descriptor and a path until commit spends them; drop, which the destructor also runs, closes and
 * deletes whatever is left.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/sys/io_error.h"
#include "desktop/browser/webrtc_policy_state.h"

namespace tarvel::browser {

namespace {

settings::AppError os_error(int code) { return settings::AppError::io(sys::IoError::os(code)); }

}  // namespace

std::string caller_uid_text() { return std::to_string(static_cast<unsigned long>(::getuid())); }

std::expected<PolicyRecordDraft, settings::AppError> PolicyRecordDraft::create_in(const std::filesystem::path& folder) {
  // ".tmp" and six random letters and digits.
  std::string path = (folder / ".tmpXXXXXX").string();
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  if (::fchmod(fd, 0600) != 0) {
    // errno is copied first because close and unlink may overwrite it.
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(os_error(err));
  }
  return PolicyRecordDraft(std::move(path), fd);
}

// The moved-from draft keeps fd -1 and an empty path, so its destructor leaves the new owner's
// file alone.
PolicyRecordDraft::PolicyRecordDraft(PolicyRecordDraft&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  other.path_.clear();
}

PolicyRecordDraft::~PolicyRecordDraft() { drop(); }

void PolicyRecordDraft::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

std::expected<void, settings::AppError> PolicyRecordDraft::commit(const std::filesystem::path& record,
                                                                  const Backup& owner) {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  const std::string text = webrtc_policy_record_text(owner);
  auto fail = [&](int err) -> std::expected<void, settings::AppError> {
    drop();
    return std::unexpected(os_error(err));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd_) != 0) return fail(errno);
  int closing = ::close(fd_);
  fd_ = -1;
  // EINTR counts as success: the data is already flushed and Linux has released the descriptor.
  if (closing != 0 && errno != EINTR) return fail(errno);
  if (::rename(path_.c_str(), record.c_str()) != 0) return fail(errno);
  // The temporary name is gone after the rename, so drop must have nothing to unlink.
  path_.clear();
  // Flushing the folder helps the rename itself survive a crash. It is best effort, since the
  // record is already in place.
  int folder = ::open(record.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

}  // namespace tarvel::browser
