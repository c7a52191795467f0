#include "desktop/import/clash_verge_config.h"

#include <system_error>

#include "common/sys/user_folders.h"

namespace tarvel::imports {

namespace {

constexpr const char* kClientFolder = "io.github.clash-verge-rev.clash-verge-rev";
constexpr const char* kConfigFile = "clash-verge.yaml";

}  // namespace

// On Linux the configuration folder stands for the roaming folder and the data folder
// for the local one.
std::optional<std::filesystem::path> find_clash_verge_config() {
  for (auto base : {sys::xdg_base_folder("XDG_CONFIG_HOME", ".config"),
                    sys::xdg_base_folder("XDG_DATA_HOME", ".local/share")}) {
    if (!base) continue;
    std::filesystem::path candidate = *base / kClientFolder / kConfigFile;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tarvel::imports
