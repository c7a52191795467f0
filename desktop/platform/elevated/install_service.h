// The helper's action install-service SOURCE.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvel::platform::elevated {

// The folder that holds the helper's own `bin`.
std::filesystem::path helper_install_root();
bool accepts_install_service(const std::vector<std::string>& arguments);
// 0 or the installer's exit code; 101 when the copy is not the pinned installer.
std::uint32_t install_service(const std::vector<std::string>& arguments);

}  // namespace tarvel::platform::elevated
