/*
 * Chooses the folder by precedence: the calling thread's override, then the one set for the
 * process, then the folder of the running executable. The override needs no lock because each
 * thread has its own; the process folder is shared and guarded by the mutex.
 */
#include <mutex>
#include <system_error>

#include "desktop/settings/app_dir.h"

namespace tarvel::settings {

namespace {

thread_local std::optional<std::filesystem::path> t_override;
std::mutex g_process_mutex;
std::optional<std::filesystem::path> g_process_folder;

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

// Puts back the value saved at construction, so nested overrides on a thread unwind in reverse
// order.
ScopedAppDirOverride::~ScopedAppDirOverride() { t_override = previous_; }

void set_process_app_dir(std::filesystem::path folder) {
  std::lock_guard lock(g_process_mutex);
  g_process_folder = std::move(folder);
}

std::filesystem::path app_dir() {
  if (t_override) return *t_override;
  {
    std::lock_guard lock(g_process_mutex);
    if (g_process_folder) return *g_process_folder;
  }
  // Resolved by the first call that gets this far, then kept.
  static const std::filesystem::path folder = executable_folder();
  return folder;
}

}  // namespace tarvel::settings
