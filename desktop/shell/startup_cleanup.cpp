/*
 * Clears what an earlier run left: it ends processes of the core whose command line names one of
 * our folders, and deletes the cores' run folders. The markers decide which processes are ours,
 * and one that cannot be ended is logged without stopping the rest.
 */
#include "desktop/shell/startup_cleanup.h"

#include "common/log/log.h"
#include "desktop/browser/session_processes.h"

namespace tarvel::shell {

std::vector<std::string> leftover_core_markers(const std::filesystem::path& data_folder,
                                               const std::filesystem::path& app_folder) {
  // The last part is appended as text, not as a path component, so that it matches the start of a
  // name such as "run-7".
  return {(data_folder / "run").string(), (app_folder / "data").string() + "/run-", "tarvel-delay-"};
}

bool is_leftover_core(const std::string& command_line, const std::vector<std::string>& markers) {
  for (const auto& marker : markers) {
    if (command_line.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::expected<void, std::string> end_leftover_cores(const std::filesystem::path& core,
                                                    const std::vector<std::string>& markers) {
  auto processes = browser::find_session_processes(core);
  if (!processes) return std::unexpected(processes.error());
  for (std::uint32_t pid : *processes) {
    std::string command_line = browser::read_process_command_line(pid);
    // An empty command line gives no proof that the process is ours, so it is left running.
    if (command_line.empty() || !is_leftover_core(command_line, markers)) continue;
    if (browser::terminate_process(pid, 3.0)) {
      log::warning("tarvel.engine", "已结束上次残留的内核进程 " + std::to_string(pid));
    } else {
#ifdef _WIN32
      log::warning("tarvel.engine", "无法结束残留的内核进程 " + std::to_string(pid) + "（可能以管理员身份运行）");
#else
      log::warning("tarvel.engine", "无法结束残留的内核进程 " + std::to_string(pid) + "（可能以 root 身份运行）");
#endif
    }
  }
  return {};
}

namespace {

// An empty prefix matches every name, which is how the whole content of "run" is selected.
void remove_subfolders(const std::filesystem::path& folder, std::string_view prefix) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;
  for (const auto& entry : entries) {
    std::error_code kind_error;
    // The link test is needed because is_directory follows links and would accept a link to a
    // folder elsewhere.
    if (entry.is_symlink(kind_error) || !entry.is_directory(kind_error)) continue;
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    std::error_code remove_error;
    std::filesystem::remove_all(entry.path(), remove_error);
  }
}

}  // namespace

void remove_core_run_folders(const std::filesystem::path& data_folder, const std::filesystem::path& app_folder) {
  remove_subfolders(data_folder / "run", "");
  remove_subfolders(app_folder / "data", "run-");
}

}  // namespace tarvel::shell
