// Where the proxy core program sits: `core/mihomo` beside the desktop executable.
#pragma once

#include <filesystem>

namespace tarvel::core {

// Follows app_dir(), which is found once per process.
std::filesystem::path mihomo_path();

}  // namespace tarvel::core
