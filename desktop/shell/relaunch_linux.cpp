#include <system_error>

#include "common/sys/process.h"
#include "desktop/shell/relaunch.h"

namespace tarvel::shell {

void start_own_executable(const std::vector<std::string>& args) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  sys::Command command{self.string(), args, false, {}, {}};
  sys::SpawnOptions options;
  options.stdin_mode = sys::Stdio::Null;
  options.new_process_group = true;
  // The new instance outlives this one; its handle is simply dropped.
  (void)sys::spawn(command, options);
}

}  // namespace tarvel::shell
