#include <filesystem>
#include <fstream>

#include "desktop/import/system_proxy_owner.h"
#include "desktop/platform/port_owners.h"

namespace tarvel::imports {

std::string process_image_name(std::uint32_t pid) {
  if (auto path = platform::process_image_path(pid)) {
    std::string name = std::filesystem::path(*path).filename().string();
    if (!name.empty()) return name;
  }
  // The process list's name for the id.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (comm && std::getline(comm, name)) return name;
  return {};
}

}  // namespace tarvel::imports
