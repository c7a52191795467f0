#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "desktop/browser/session_processes.h"

#include "common/sys/process.h"

namespace tarvel::browser {

namespace {

// An ended child of ours waits as a zombie until reaped; it no longer runs.
bool wait_gone(std::uint32_t pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (sys::process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

std::expected<std::vector<std::uint32_t>, std::string> find_session_processes(const std::filesystem::path& executable) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc", error);
  if (error) return std::unexpected(error.message());
  std::vector<std::uint32_t> found;
  const uid_t uid = ::getuid();
  // The kernel names a process's program by its real path.
  std::error_code resolve_error;
  std::filesystem::path wanted = std::filesystem::weakly_canonical(executable, resolve_error);
  if (resolve_error) wanted = executable;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    std::uint32_t pid = 0;
    auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc() || end != name.data() + name.size()) continue;
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != uid) continue;
    std::error_code link_error;
    std::filesystem::path program = std::filesystem::read_symlink(entry.path() / "exe", link_error);
    if (!link_error && program == wanted) found.push_back(pid);
  }
  return found;
}

std::optional<std::vector<std::string>> read_process_command_line_args(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::vector<std::string> args;
  // Each argument ends with a NUL; a final argument without one still counts.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string read_process_command_line(std::uint32_t pid) {
  auto args = read_process_command_line_args(pid);
  std::string text;
  if (!args) return text;
  for (std::size_t i = 0; i < args->size(); ++i) {
    if (i > 0) text += ' ';
    text += (*args)[i];
  }
  return text;
}

bool terminate_process(std::uint32_t pid, double wait_seconds) {
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return false;
  if (wait_gone(pid, wait_seconds)) return true;
  if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return errno == ESRCH;
  return wait_gone(pid, wait_seconds);
}

}  // namespace tarvel::browser
