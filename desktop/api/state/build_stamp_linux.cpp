/*
 * Finds the running program's path through Linux's /proc/self/exe link; a failed read gives
 * nullopt and not an exception.
 */
#include <cerrno>
#include <system_error>

#include "desktop/api/state/build_stamp.h"

namespace tarvel::api {

std::optional<std::filesystem::path> running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace tarvel::api
