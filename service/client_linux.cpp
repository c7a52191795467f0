#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "common/sys/clock.h"
#include "common/sys/files.h"
#include "service/client.h"
#include "service/machine_config.h"
#include "service/release.h"

namespace service {

namespace {

// A /proc or /run entry; one that cannot be read (its process ended) is empty, which each
// caller takes as no answer.
std::string readText(const std::string& path) {
  return tarvel::sys::read_file_limited(path, 1 << 20).value_or(std::string());
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return std::string(s);
}

}  // namespace

std::optional<double> processStartedAt(std::uint32_t pid) {
  std::string stat = readText(fmt::format("/proc/{}/stat", pid));
  // The command name may hold spaces and parentheses: fields start after the last ")".
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // After ")": state is field 3; starttime is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  char* end = nullptr;
  unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  if (end == field.c_str()) return std::nullopt;
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

namespace {

Error notDesktop(const peer& client) {
  return Error{fmt::format("进程 {} 不是已安装的 Tarvel 客户端或其更新版本", client.pid), {}};
}

}  // namespace

bool alive(const peer& client) {
  if (client.pidfd < 0) return false;
  pollfd p{client.pidfd, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  // A pidfd becomes readable when its process ends.
  return n == 0;
}

Result<consoleIdentity> parseSeat(std::string_view text) {
  consoleIdentity id;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = trim(line.substr(eq + 1));
    if (key == "ACTIVE") id.session = value;
    if (key == "ACTIVE_UID") id.user = value;
  }
  if (id.session.empty() || id.user.empty()) return fail("控制台没有登录用户");
  return id;
}

Result<consoleIdentity> consoleUser() {
  machineConfig c = readMachineConfig();
  if (c.Console) return consoleIdentity{c.Console->session, c.Console->uid};
  auto seat = tarvel::sys::read_file_limited("/run/systemd/seats/seat0", 1 << 20);
  if (!seat) return fail("控制台没有登录用户");
  return parseSeat(*seat);
}

std::string sessionFromCgroup(std::string_view cgroup) {
  constexpr std::string_view prefix = "session-";
  constexpr std::string_view suffix = ".scope";
  std::size_t at = 0;
  while ((at = cgroup.find(prefix, at)) != std::string_view::npos) {
    std::size_t begin = at + prefix.size();
    std::size_t end = cgroup.find(suffix, begin);
    std::size_t slash = cgroup.find_first_of("/\n", begin);
    if (end != std::string_view::npos && end > begin && (slash == std::string_view::npos || end < slash)) {
      return std::string(cgroup.substr(begin, end - begin));
    }
    at = begin;
  }
  return {};
}

std::string processSession(std::uint32_t pid) {
  std::string s = sessionFromCgroup(readText(fmt::format("/proc/{}/cgroup", pid)));
  if (!s.empty()) return s;
  return trim(readText(fmt::format("/proc/{}/sessionid", pid)));
}

bool localSession(const peer& client, const std::string& listening, const consoleFunc& console) {
  std::string session = processSession(client.pid);
  if (session.empty() || session != listening) return false;
  auto now = console();
  return now && now->session == listening;
}

Result<std::string> installedDesktop(const std::string& serviceFolder) {
  machineConfig c = readMachineConfig();
  if (c.DesktopInstallLocation) {
    const std::string& location = *c.DesktopInstallLocation;
    if (location.empty() || location.front() != '/') return fail("Tarvel 安装路径无效");
    return location + "/Tarvel";
  }
  return serviceFolder + "/Tarvel";
}

Result<void> verifyDesktop(const peer& client, const consoleIdentity& listening, const desktopFunc& desktop) {
  // A pid reused by a process that started after the accept is not the client that connected.
  auto started = processStartedAt(client.pid);
  if (!started || *started > client.acceptedAt || !alive(client)) return std::unexpected(notDesktop(client));
  const std::string exe = fmt::format("/proc/{}/exe", client.pid);
  auto installed = desktop();
  if (installed) {
    struct stat want{};
    struct stat running{};
    // /proc/<pid>/exe is the file the process really runs, whatever path it was started by.
    if (::stat(installed->c_str(), &want) == 0 && ::stat(exe.c_str(), &running) == 0 && want.st_dev == running.st_dev &&
        want.st_ino == running.st_ino && alive(client)) {
      return {};
    }
  }
  unsigned uid = 0;
  auto [end, ec] = std::from_chars(listening.user.data(), listening.user.data() + listening.user.size(), uid);
  if (ec != std::errc() || end != listening.user.data() + listening.user.size()) return std::unexpected(notDesktop(client));
  auto folder = localAppData(uid);
  if (!folder) return std::unexpected(notDesktop(client));
  std::error_code failed;
  std::string image = std::filesystem::read_symlink(exe, failed).string();
  if (failed) return std::unexpected(notDesktop(client));
  auto update = updateImage(image, *folder);
  if (!update) return std::unexpected(notDesktop(client));
  auto signedOk = signedRelease(*update, client, releasePublicKey());
  if (signedOk && !alive(client)) signedOk = std::unexpected(Error{"客户端程序路径在校验时发生变化", {}});
  if (!signedOk) {
    return std::unexpected(wrap(fmt::format("进程 {} 是应用内更新版客户端，但未通过发行签名校验：{}", client.pid,
                                            signedOk.error().message),
                                signedOk.error()));
  }
  return {};
}

}  // namespace service
