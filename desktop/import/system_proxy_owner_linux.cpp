#include <fstream>
#include <string>

#include "desktop/import/system_proxy_owner.h"

namespace tarvel::imports {

// The kernel's short command name stands in for the process snapshot's image name.
std::optional<std::string> process_snapshot_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name) || name.empty()) return std::nullopt;
  return name;
}

}  // namespace tarvel::imports
