// The folder that holds the running desktop executable, where older versions kept their
// `data` folder.
#pragma once

#include <filesystem>
#include <optional>

namespace tarvel::settings {

// Found once per process; "." when it cannot be found.
std::filesystem::path app_dir();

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
