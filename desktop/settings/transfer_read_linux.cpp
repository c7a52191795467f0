#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/settings/transfer_file.h"
#include "desktop/settings/transfer_import.h"

namespace tarvel::settings {

std::expected<std::string, AppError> read_transfer_candidate(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(AppError::refused(std::string(kImportUnreadable)));
  auto fail = [fd](AppError error) {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(AppError::io(sys::IoError::last_os_error()));
  if (st.st_size > static_cast<off_t>(kTransferFileMaxBytes)) {
    return fail(AppError::refused(std::string(kTransferOpenFailed)));
  }
  // One byte past the limit shows a file that grew since its size was asked.
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (out.size() <= kTransferFileMaxBytes) {
    std::size_t want = std::min(sizeof buf, kTransferFileMaxBytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::io(sys::IoError::last_os_error()));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > kTransferFileMaxBytes) return std::unexpected(AppError::refused(std::string(kTransferOpenFailed)));
  return out;
}

}  // namespace tarvel::settings
