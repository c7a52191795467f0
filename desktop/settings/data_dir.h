// The data folder of the desktop application, the run folder inside it, and "~" in
// user-given paths. Computed afresh at every call; nothing is created here.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::settings {

// TARVEL_HOME when set and not empty ("~" expanded, made absolute), else the platform's
// folder for application data joined with "Tarvel". Never fails.
std::filesystem::path data_dir();
std::filesystem::path run_dir();
// "~" alone or "~/" at the start becomes the home folder; anything else is unchanged.
std::filesystem::path expand_user(const std::filesystem::path& path);

// While one of these lives, data_dir() on its thread gives `folder` (tests, tools).
class ScopedDataDirOverride {
 public:
  explicit ScopedDataDirOverride(std::filesystem::path folder);
  ~ScopedDataDirOverride();
  ScopedDataDirOverride(const ScopedDataDirOverride&) = delete;
  ScopedDataDirOverride& operator=(const ScopedDataDirOverride&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

// The folder the thread's override names, if any.
const std::optional<std::filesystem::path>& data_dir_override();

// ---- The Windows rules, as text, so that they can be checked on any machine ----------

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Path join: a backslash between unless the base is empty, ends with a separator or is a
// bare drive; a name with a drive or a full root replaces the base; a name starting with
// a separator keeps only the base's drive.
std::string windows_path_join(std::string_view base, std::string_view name);
// The full path against `cwd`: "." and ".." resolved, "/" made "\"; "\\?\" paths unchanged.
std::string windows_full_path(std::string_view path, std::string_view cwd);
// With USERPROFILE as the home folder ("." when unset, kept even when empty).
std::string windows_expand_user(std::string_view path, const EnvLookup& env);
// TARVEL_HOME, then LOCALAPPDATA\Tarvel, then <home>\AppData\Local\Tarvel.
std::string windows_data_dir(const EnvLookup& env, std::string_view cwd);

}  // namespace tarvel::settings
