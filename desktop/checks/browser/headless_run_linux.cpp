#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/sys/io_error.h"
#include "desktop/checks/browser/headless_run.h"

namespace tarvel::checks {

bool running_elevated() { return ::geteuid() == 0; }

std::expected<std::filesystem::path, std::string> make_temporary_profile() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  if (!pattern.ends_with('/')) pattern += '/';
  pattern += "tarvel-browser-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(sys::os_error_text(errno));
  return std::filesystem::path(pattern);
}

std::filesystem::path local_data_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && *data != '\0') return data;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr && *home != '\0' ? home : ".") / ".local" / "share";
}

void signal_process_group(std::uint32_t leader, bool force) {
  if (leader == 0) return;
  ::killpg(static_cast<pid_t>(leader), force ? SIGKILL : SIGTERM);
}

bool process_group_alive(std::uint32_t leader) {
  if (leader == 0) return false;
  return ::killpg(static_cast<pid_t>(leader), 0) == 0 || errno == EPERM;
}

}  // namespace tarvel::checks
