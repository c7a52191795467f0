/*
 * Supplies the Linux side of the headless run: the root test, the places for profiles, and signals
 * to a whole process group. Callers pass the group leader's process id, which serves as the group
 * id.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/sys/io_error.h"
#include "common/sys/user_folders.h"
#include "desktop/checks/browser/headless_run.h"

namespace tarvel::checks {

bool running_elevated() { return ::geteuid() == 0; }

std::expected<std::filesystem::path, std::string> make_temporary_profile() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  if (!pattern.ends_with('/')) pattern += '/';
  pattern += "tarvel-browser-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so pattern must be a writable string and
  // holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(sys::os_error_text(errno));
  return std::filesystem::path(pattern);
}

// Any non-empty XDG_DATA_HOME counts here, a relative one too; without a home the current
// folder stands for it, so there is always a folder.
std::filesystem::path local_data_folder() {
  auto home = []() -> std::optional<std::filesystem::path> {
    const char* set = std::getenv("HOME");
    return std::filesystem::path(set != nullptr && *set != '\0' ? set : ".");
  };
  return *sys::xdg_base_folder("XDG_DATA_HOME", ".local/share", sys::RelativeValue::taken, home);
}

void signal_process_group(std::uint32_t leader, bool force) {
  // killpg with 0 would signal the caller's own group.
  if (leader == 0) return;
  ::killpg(static_cast<pid_t>(leader), force ? SIGKILL : SIGTERM);
}

bool process_group_alive(std::uint32_t leader) {
  if (leader == 0) return false;
  // Signal 0 delivers nothing and just probes. EPERM means the group exists but may not be
  // signalled, so it counts as alive.
  return ::killpg(static_cast<pid_t>(leader), 0) == 0 || errno == EPERM;
}

}  // namespace tarvel::checks
