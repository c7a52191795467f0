#include <system_error>

#include "desktop/settings/app_dir.h"

namespace tarvel::settings {

namespace {

thread_local std::optional<std::filesystem::path> t_override;

std::filesystem::path executable_folder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return ".";
  return exe.parent_path();
}

}  // namespace

ScopedAppDirOverride::ScopedAppDirOverride(std::filesystem::path folder) : previous_(t_override) {
  t_override = std::move(folder);
}

ScopedAppDirOverride::~ScopedAppDirOverride() { t_override = previous_; }

std::filesystem::path app_dir() {
  if (t_override) return *t_override;
  static const std::filesystem::path folder = executable_folder();
  return folder;
}

}  // namespace tarvel::settings
