#include <unistd.h>

#include <string>
#include <sstream>

#include "desktop/api/snapshot/process_probe.h"
#include "common/sys/files.h"

namespace tarvel::api {

std::optional<std::uint64_t> process_working_set(std::uint32_t pid) {
  // statm: total and resident size in pages; a reaped or unknown process has no file.
  std::istringstream in(sys::read_file_limited("/proc/" + std::to_string(pid) + "/statm", 4096).value_or(std::string()));
  std::uint64_t total = 0;
  std::uint64_t resident = 0;
  if (!(in >> total >> resident)) return std::nullopt;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident * static_cast<std::uint64_t>(page);
}

}  // namespace tarvel::api
