#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <charconv>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "desktop/browser/session_processes.h"

#include <algorithm>
#include "common/sys/files.h"
#include "common/sys/process.h"
#include "common/text/lines.h"
#include "desktop/settings/service_catalog.h"

namespace tarvel::browser {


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
    auto program = sys::process_program_path(pid);
    if (program && std::filesystem::path(*program) == wanted) found.push_back(pid);
  }
  return found;
}

std::optional<std::vector<std::string>> read_process_command_line_args(std::uint32_t pid) {
  // A process that ends meanwhile is no error: it is simply not read.
  auto read = sys::read_whole_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  std::vector<std::string> args;
  // Each argument ends with a NUL; a final argument without one still counts.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // A process that rewrote its title (Chrome's helpers do) leaves one blank-joined command
  // line where its arguments were, padded with NULs: that text is read as the command line
  // it is. The program's own path alone, blanks and all, is no such text.
  std::size_t used = args.size();
  while (used > 0 && args[used - 1].empty()) --used;
  if (used != 1 || args.front().find(' ') == std::string::npos) return args;
  auto program = sys::process_program_path(pid);
  if (program && std::filesystem::path(*program) == std::filesystem::path(args.front())) return args;
  return text::split_words(args.front());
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

// The pidfd names this one process: a pid reused after the listing is never signalled.
bool terminate_process(std::uint32_t pid, double wait_seconds) {
  if (pid == 0) return false;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return false;
  auto gone_within = [fd](double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd entry{fd, POLLIN, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (ready > 0) return true;
      if (ready == 0) return false;
      if (errno != EINTR) return false;
    }
  };
  auto send = [fd](int signal) { return ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0 || errno == ESRCH; };
  bool gone = false;
  if (send(SIGTERM)) {
    gone = gone_within(wait_seconds) || (send(SIGKILL) && gone_within(wait_seconds));
  }
  ::close(fd);
  return gone;
}

std::expected<std::vector<ProcessEntry>, std::string> query_system_processes() {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc", error);
  if (error) return std::unexpected(error.message());
  std::vector<ProcessEntry> found;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    std::uint32_t pid = 0;
    auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc() || end != name.data() + name.size()) continue;
    ProcessEntry process{pid, {}};
    if (auto program = sys::process_program_path(pid)) {
      process.image_name = std::filesystem::path(*program).filename().string();
    } else {
      std::istringstream status(sys::read_file_limited((entry.path() / "status").string(), 64 * 1024).value_or(std::string()));
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Name:")) {
          std::size_t start = line.find_first_not_of(" \t", 5);
          process.image_name = start == std::string::npos ? std::string() : line.substr(start);
          break;
        }
      }
    }
    found.push_back(std::move(process));
  }
  return found;
}

std::expected<std::vector<std::string>, std::string> running_image_names() {
  auto processes = query_system_processes();
  if (!processes) return std::unexpected(processes.error());
  std::vector<std::string> names;
  for (const ProcessEntry& process : *processes) {
    names.push_back(process.image_name);
    auto comm = sys::read_file_limited("/proc/" + std::to_string(process.pid) + "/comm", 256);
    if (!comm) continue;
    std::string name = std::move(*comm);
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.empty() && name != process.image_name) names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::vector<std::string>> process_command_line_args(std::uint32_t pid) {
  auto args = read_process_command_line_args(pid);
  if (!args || args->empty()) return std::nullopt;
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < args->size(); ++i) {
    const std::string& arg = (*args)[i];
    if (arg == "--") break;
    if (arg.starts_with("--type=") || arg.starts_with("--headless=") || arg == "--headless") return std::nullopt;
    rest.push_back(arg);
  }
  return rest;
}

std::optional<std::string> process_override_country(std::uint32_t pid) {
  constexpr std::string_view kOverride = "--variations-override-country=";
  auto args = process_command_line_args(pid);
  if (!args) return std::nullopt;
  std::set<std::string> values;
  for (const std::string& arg : *args) {
    if (arg.starts_with(kOverride)) values.insert(parse_country_code(std::string_view(arg).substr(kOverride.size())));
  }
  if (values.size() == 1) return *values.begin();
  return std::string();
}

std::string parse_country_code(std::string_view text) {
  std::string upper;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return {};
    upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (!settings::chrome_probe_countries().contains(upper)) return {};
  return upper;
}

}  // namespace tarvel::browser
