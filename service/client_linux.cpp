#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "common/sys/clock.h"
#include "common/sys/files.h"
#include "common/sys/tcp_table.h"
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
  auto seat = tarvel::sys::read_file_limited(c.LogindDir + "/seats/seat0", 1 << 20);
  if (!seat) return fail("控制台没有登录用户");
  return parseSeat(*seat);
}

namespace {

// logind's session ids are letters and digits ("2", "c2").
bool sessionId(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  });
}

std::optional<std::string> scopeSession(std::string_view unit) {
  constexpr std::string_view prefix = "session-";
  constexpr std::string_view suffix = ".scope";
  if (!unit.starts_with(prefix) || !unit.ends_with(suffix) || unit.size() <= prefix.size() + suffix.size()) {
    return std::nullopt;
  }
  std::string_view id = unit.substr(prefix.size(), unit.size() - prefix.size() - suffix.size());
  if (!sessionId(id)) return std::nullopt;
  return std::string(id);
}

// The path in systemd's own hierarchy, which logind reads: the named v1 one where it is
// mounted (hybrid and legacy systems), else the unified one.
std::string_view systemdPath(std::string_view cgroup) {
  std::optional<std::string_view> unified;
  while (!cgroup.empty()) {
    std::string_view line = cgroup.substr(0, cgroup.find('\n'));
    cgroup.remove_prefix(std::min(cgroup.size(), line.size() + 1));
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) unified = path;
    while (!controllers.empty()) {
      std::string_view one = controllers.substr(0, controllers.find(','));
      controllers.remove_prefix(std::min(controllers.size(), one.size() + 1));
      if (one == "name=systemd") return path;
    }
  }
  return unified.value_or(std::string_view());
}

}  // namespace

std::optional<std::string> sessionFromCgroup(std::string_view cgroup, std::uint32_t uid,
                                             const std::function<std::string()>& display) {
  std::vector<std::string_view> units;
  std::string_view path = systemdPath(cgroup);
  while (!path.empty()) {
    std::string_view unit = path.substr(0, path.find('/'));
    path.remove_prefix(std::min(path.size(), unit.size() + 1));
    if (!unit.empty()) units.push_back(unit);
  }
  const std::string slice = fmt::format("user-{}.slice", uid);
  if (units.size() >= 3 && units[0] == "user.slice" && units[1] == slice) {
    if (auto id = scopeSession(units[2])) return id;
    // The user's manager and all it runs, a scope there named like a session's included,
    // belong to the user's display session, as polkit counts them.
    if (units[2] == fmt::format("user@{}.service", uid)) return display();
  }
  // Another user's slice is nobody's session for this user, and a session scope anywhere
  // but directly in the user's own slice names no session.
  if (units.size() >= 2 && units[0] == "user.slice" && units[1] != slice) return std::string();
  if (std::any_of(units.begin(), units.end(), [](std::string_view u) { return scopeSession(u).has_value(); })) {
    return std::string();
  }
  return std::nullopt;
}

std::string displaySession(std::string_view userRecord) {
  while (!userRecord.empty()) {
    std::string_view line = userRecord.substr(0, userRecord.find('\n'));
    userRecord.remove_prefix(std::min(userRecord.size(), line.size() + 1));
    if (!line.starts_with("DISPLAY=")) continue;
    std::string id = trim(line.substr(8));
    return sessionId(id) ? id : std::string();
  }
  return {};
}

std::string processSession(std::uint32_t pid, std::uint32_t uid) {
  auto display = [&] {
    return displaySession(readText(fmt::format("{}/users/{}", readMachineConfig().LogindDir, uid)));
  };
  if (auto s = sessionFromCgroup(readText(fmt::format("/proc/{}/cgroup", pid)), uid, display)) return *s;
  // Where the path names neither, the audit session holds, which the process cannot change.
  return trim(readText(fmt::format("/proc/{}/sessionid", pid)));
}

bool localSession(const peer& client, const std::string& listening, const consoleFunc& console) {
  std::string session = processSession(client.pid, client.uid);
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

bool matchesDesktop(const std::string& image, const std::string& installed) {
  struct stat want{};
  struct stat running{};
  return ::stat(installed.c_str(), &want) == 0 && ::stat(image.c_str(), &running) == 0 && want.st_dev == running.st_dev &&
         want.st_ino == running.st_ino;
}

Result<void> verifyDesktop(const peer& client, const consoleIdentity& listening, const desktopFunc& desktop) {
  // A pid reused by a process that started after the accept is not the client that connected.
  auto started = processStartedAt(client.pid);
  if (!started || *started > client.acceptedAt || !alive(client)) return std::unexpected(notDesktop(client));
  const std::string exe = fmt::format("/proc/{}/exe", client.pid);
  auto installed = desktop();
  // /proc/<pid>/exe is the file the process really runs, whatever path it was started by.
  if (installed && matchesDesktop(exe, *installed) && alive(client)) return {};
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

namespace {

// The loader reads these at start, and the libraries below later, to load code the program
// never named.
constexpr std::string_view kLoaderVariables[] = {
    "LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH",
    // GTK, GIO, GdkPixbuf, GStreamer, iconv
    "GTK_MODULES", "GTK3_MODULES", "GTK_PATH", "GTK_IM_MODULE_FILE", "GTK_EXE_PREFIX",
    "GIO_EXTRA_MODULES", "GIO_MODULE_DIR", "GDK_PIXBUF_MODULE_FILE",
    "GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH", "GST_PLUGIN_SYSTEM_PATH_1_0",
    "GCONV_PATH"};

// The loader's limit on arguments and environment together stays below this.
constexpr std::size_t kEnvironLimit = 8 << 20;

Result<void> refuse(std::string text) { return std::unexpected(Error{std::move(text), {}}); }

// The inode of the socket at the other end of a connected Unix socket, from the kernel's
// socket table (unix_diag); none when the kernel does not say.
std::optional<std::uint32_t> peerInode(int socket) {
  struct stat own{};
  if (::fstat(socket, &own) != 0) return std::nullopt;
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeNl{nl};
  timeval wait{5, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = ~0u;
  ask.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
  ask.request.udiag_show = UDIAG_SHOW_PEER;
  // No cookie: the socket is found by its inode alone.
  ask.request.udiag_cookie[0] = ~0u;
  ask.request.udiag_cookie[1] = ~0u;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return std::nullopt;
  alignas(nlmsghdr) char buffer[8192];
  ssize_t got = ::recv(nl, buffer, sizeof buffer, 0);
  if (got <= 0) return std::nullopt;
  // An exact lookup answers with one message: the socket's record and its attributes.
  const auto size = static_cast<std::size_t>(got);
  const auto head = static_cast<std::size_t>(NLMSG_LENGTH(sizeof(unix_diag_msg)));
  nlmsghdr h{};
  if (size < head) return std::nullopt;
  std::memcpy(&h, buffer, sizeof h);
  if (h.nlmsg_type != SOCK_DIAG_BY_FAMILY || h.nlmsg_len < head || h.nlmsg_len > size) return std::nullopt;
  unix_diag_msg msg{};
  std::memcpy(&msg, buffer + NLMSG_HDRLEN, sizeof msg);
  if (msg.udiag_ino != ask.request.udiag_ino) return std::nullopt;
  std::size_t at = static_cast<std::size_t>(NLMSG_HDRLEN) + NLMSG_ALIGN(sizeof(unix_diag_msg));
  while (at + sizeof(rtattr) <= h.nlmsg_len) {
    rtattr a{};
    std::memcpy(&a, buffer + at, sizeof a);
    if (a.rta_len < sizeof(rtattr) || at + a.rta_len > h.nlmsg_len) break;
    if (a.rta_type == UNIX_DIAG_PEER && a.rta_len >= sizeof(rtattr) + sizeof(std::uint32_t)) {
      std::uint32_t peer = 0;
      std::memcpy(&peer, buffer + at + RTA_ALIGN(sizeof(rtattr)), sizeof peer);
      return peer;
    }
    at += RTA_ALIGN(a.rta_len);
  }
  return std::nullopt;
}

// The tracer of the task whose status this is; none when the text has no TracerPid.
std::optional<std::string> tracerOf(std::string_view status) {
  constexpr std::string_view kTracer = "\nTracerPid:";
  auto at = status.find(kTracer);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view tracer = status.substr(at + kTracer.size());
  tracer = tracer.substr(0, tracer.find('\n'));
  tracer.remove_prefix(std::min(tracer.find_first_not_of(" \t"), tracer.size()));
  return std::string(tracer);
}

}  // namespace

Result<void> untouchedClient(const peer& client) {
  // A tracer attaches to one task; any task of the client can be made to run other code.
  const std::string tasks = fmt::format("/proc/{}/task", client.pid);
  std::error_code failed;
  std::filesystem::directory_iterator task(tasks, failed);
  if (failed) return refuse(fmt::format("无法读取进程 {} 的状态", client.pid));
  bool any = false;
  for (; !failed && task != std::filesystem::directory_iterator(); task.increment(failed)) {
    const std::string folder = task->path().string();
    auto status = tarvel::sys::read_file_limited(folder + "/status", 1 << 20);
    // A thread that has ended since the listing is traced by nobody.
    std::error_code gone;
    if (!status && !std::filesystem::exists(folder, gone) && !gone) continue;
    auto tracer = status ? tracerOf(*status) : std::nullopt;
    if (!tracer) return refuse(fmt::format("无法读取进程 {} 的状态", client.pid));
    if (*tracer != "0") return refuse(fmt::format("进程 {} 正被进程 {} 跟踪", client.pid, *tracer));
    any = true;
  }
  if (failed || !any) return refuse(fmt::format("无法读取进程 {} 的状态", client.pid));

  auto environ = tarvel::sys::read_file_limited(fmt::format("/proc/{}/environ", client.pid), kEnvironLimit);
  if (!environ) return refuse(fmt::format("无法读取进程 {} 的环境", client.pid));
  std::string_view rest = *environ;
  while (!rest.empty()) {
    std::string_view entry = rest.substr(0, rest.find('\0'));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    for (std::string_view name : kLoaderVariables) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
        return refuse(fmt::format("进程 {} 的环境含有 {}", client.pid, name));
      }
    }
  }
  return {};
}

Result<void> soleHolder(const peer& client, int socket) {
  auto inode = peerInode(socket);
  if (!inode) return refuse(fmt::format("无法找到进程 {} 的连接端", client.pid));
  auto holders = tarvel::sys::socket_holders({*inode});
  if (!holders) return refuse(fmt::format("无法找到进程 {} 的连接端", client.pid));
  bool held = false;
  std::vector<std::uint32_t> others;
  if (auto found = holders->find(*inode); found != holders->end()) {
    for (std::uint32_t pid : found->second) {
      if (pid == client.pid) {
        held = true;
      } else {
        others.push_back(pid);
      }
    }
  }
  if (!others.empty()) return refuse(fmt::format("进程 {} 的连接端还在进程 {} 中打开", client.pid, others.front()));
  if (!held || !alive(client)) return refuse(fmt::format("进程 {} 没有持有它的连接端", client.pid));
  return {};
}

}  // namespace service
