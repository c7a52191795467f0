#include <system_error>

#include "desktop/platform/executable_path.h"

namespace tarvel::platform {

std::expected<std::filesystem::path, settings::AppError> running_executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(settings::AppError::io(sys::IoError::os(ec.value())));
  return exe;
}

std::vector<std::string> program_file_extensions() { return {}; }

}  // namespace tarvel::platform
