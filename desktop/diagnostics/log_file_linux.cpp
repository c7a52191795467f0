#include <fcntl.h>
#include <unistd.h>

#include "desktop/diagnostics/log_file.h"

namespace tarvel::diagnostics {

std::FILE* open_log_file(const std::filesystem::path& path) {
  // Close-on-exec: the programs Tarvel starts do not inherit its log.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* handle = ::fdopen(fd, "ab");
  if (handle == nullptr) {
    ::close(fd);
    return nullptr;
  }
  // Unbuffered: each line leaves in one write and is in the file when the write returns.
  std::setvbuf(handle, nullptr, _IONBF, 0);
  return handle;
}

}  // namespace tarvel::diagnostics
