#include "desktop/platform/process_alive.h"

#include "common/sys/process.h"

namespace tarvel::platform {

std::expected<std::optional<std::uint64_t>, AppError> query_process_alive(std::uint32_t pid) {
  auto start = sys::query_process_start(pid);
  if (!start) return std::unexpected(AppError::io(start.error()));
  return *start;
}

}  // namespace tarvel::platform
