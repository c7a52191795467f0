#include <cerrno>

#include "common/sys/files.h"
#include "desktop/settings/file_read.h"
#include "desktop/settings/transfer_file.h"
#include "desktop/settings/transfer_import.h"

namespace tarvel::settings {

std::expected<std::string, AppError> read_transfer_candidate(const std::filesystem::path& path) {
  // One byte past the limit shows a file too large, or one that grew while it was read.
  auto bytes = sys::read_file_head(sys_path(path), kTransferFileMaxBytes + 1);
  if (!bytes) {
    // What cannot be opened as a file (missing, not ours, a FIFO or a device) is the import's
    // own refusal; a read that failed (a folder opens and then fails to read) is the system's.
    const sys::IoError& error = bytes.error();
    std::optional<int> code = error.os_code();
    if (!code || *code == ENOENT || *code == EACCES || *code == EPERM || *code == ELOOP || *code == ENOTDIR) {
      return std::unexpected(AppError::refused(std::string(kImportUnreadable)));
    }
    return std::unexpected(AppError::io(error));
  }
  if (bytes->size() > kTransferFileMaxBytes) return std::unexpected(AppError::refused(std::string(kTransferOpenFailed)));
  return std::move(*bytes);
}

}  // namespace tarvel::settings
