#include "common/sys/process.h"
#include "common/sys/wide_text.h"
#include "desktop/platform/executable_path.h"

namespace tarvel::platform {

std::expected<std::filesystem::path, settings::AppError> running_executable_path() {
  auto path = sys::executable_path();
  if (!path) return std::unexpected(settings::AppError::io(path.error()));
  return std::filesystem::path(sys::wide_from_utf8(*path));
}

std::vector<std::string> program_file_extensions() { return {"exe"}; }

}  // namespace tarvel::platform
