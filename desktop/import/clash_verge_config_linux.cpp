#include "desktop/import/clash_verge_config.h"

#include <cstdlib>
#include <system_error>

namespace tarvel::imports {

namespace {

constexpr const char* kClientFolder = "io.github.clash-verge-rev.clash-verge-rev";
constexpr const char* kConfigFile = "clash-verge.yaml";

// The XDG base folder named by `variable`, else `fallback` under the home folder.
std::optional<std::filesystem::path> base_folder(const char* variable, const char* fallback) {
  if (const char* set = std::getenv(variable); set != nullptr && *set == '/') return std::filesystem::path(set);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / fallback;
}

}  // namespace

// On Linux the configuration folder stands for the roaming folder and the data folder
// for the local one.
std::optional<std::filesystem::path> find_clash_verge_config() {
  for (auto base : {base_folder("XDG_CONFIG_HOME", ".config"), base_folder("XDG_DATA_HOME", ".local/share")}) {
    if (!base) continue;
    std::filesystem::path candidate = *base / kClientFolder / kConfigFile;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tarvel::imports
