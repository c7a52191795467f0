/*
 * Supplies the Linux side of the crash lookup: which tool to run for the event records, and how a
 * process name appears in them.
 */
#include "desktop/diagnostics/crash_detect.h"

#include "desktop/platform/install_paths.h"
#include "desktop/platform/test_endpoints.h"

namespace tarvel::diagnostics {

std::optional<std::filesystem::path> event_log_tool() {
  // A path given this way is returned as it is, without the file check below.
  if (auto given = platform::test_endpoint_text("event_log_tool")) return std::filesystem::path(*given);
  std::filesystem::path tool = platform::install_root() / "bin" / "tarvel-eventlog";
  std::error_code error;
  if (!std::filesystem::is_regular_file(tool, error)) return std::nullopt;
  return tool;
}

// The kernel keeps the first 15 bytes of a process's name.
std::string recorded_process_name(std::string_view executable) {
  // For example, "/opt/averyveryverylongname" becomes "averyveryverylo".
  std::size_t slash = executable.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? executable : executable.substr(slash + 1);
  return std::string(name.substr(0, 15));
}

}  // namespace tarvel::diagnostics
