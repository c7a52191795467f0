#include <string>

#include "desktop/import/system_proxy_owner.h"
#include "common/sys/files.h"

namespace tarvel::imports {

// The kernel's short command name stands in for the process snapshot's image name.
std::optional<std::string> process_snapshot_name(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  auto text = sys::read_file_limited("/proc/" + std::to_string(pid) + "/comm", 4096);
  if (!text) return std::nullopt;
  std::string name = text->substr(0, text->find('\n'));
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace tarvel::imports
