// The folder that holds the running desktop executable, where older versions kept their
// `data` folder.
#pragma once

#include <filesystem>
#include <optional>

namespace tarvel::settings {

// Found once per process; "." when it cannot be found.
std::filesystem::path app_dir();

// From now on app_dir() gives `folder` on every thread without an override of its own
// (tools that stand in for the installed program, whose threads the engine starts).
void set_process_app_dir(std::filesystem::path folder);

// While one of these lives, app_dir() on its thread gives `folder` (tests, tools).
class ScopedAppDirOverride {
 public:
  explicit ScopedAppDirOverride(std::filesystem::path folder);
  ~ScopedAppDirOverride();
  ScopedAppDirOverride(const ScopedAppDirOverride&) = delete;
  ScopedAppDirOverride& operator=(const ScopedAppDirOverride&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

}  // namespace tarvel::settings
