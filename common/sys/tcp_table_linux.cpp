#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <optional>

#include "common/sys/files.h"
#include "common/sys/tcp_table.h"
#include "common/text/ip_address.h"

namespace tarvel::sys {

namespace {

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

template <typename T>
std::optional<T> parse_number(std::string_view s, int base) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// The kernel prints each 32-bit word of the address as a number in the machine's own
// byte order; the bytes in memory are the address in network order.
std::optional<std::string> address_text(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  text::IpAddress a;
  a.v6 = hex.size() == 32;
  for (std::size_t w = 0; w < hex.size() / 8; ++w) {
    auto word = parse_number<std::uint32_t>(hex.substr(w * 8, 8), 16);
    if (!word) return std::nullopt;
    for (std::size_t b = 0; b < 4; ++b) {
      std::size_t shift = std::endian::native == std::endian::little ? 8 * b : 8 * (3 - b);
      a.bytes[w * 4 + b] = static_cast<std::uint8_t>(*word >> shift);
    }
  }
  return a.to_string();
}

// "ADDRESS:PORT" in hexadecimal.
bool endpoint(std::string_view field, std::string& address, std::uint16_t& port) {
  std::size_t colon = field.find(':');
  if (colon == std::string_view::npos) return false;
  auto a = address_text(field.substr(0, colon));
  auto p = parse_number<std::uint16_t>(field.substr(colon + 1), 16);
  if (!a || !p) return false;
  address = std::move(*a);
  port = *p;
  return true;
}

std::optional<std::uint32_t> numeric_name(const char* name) { return parse_number<std::uint32_t>(name, 10); }

}  // namespace

std::vector<TcpSocket> parse_proc_net_tcp(std::string_view text) {
  std::vector<TcpSocket> sockets;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    auto f = fields_of(line);
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':') continue;
    TcpSocket s;
    auto state = parse_number<int>(f[3], 16);
    auto inode = parse_number<std::uint64_t>(f[9], 10);
    if (!state || !inode || !endpoint(f[1], s.local_address, s.local_port) ||
        !endpoint(f[2], s.remote_address, s.remote_port)) {
      continue;
    }
    s.state = *state;
    s.inode = *inode;
    sockets.push_back(std::move(s));
  }
  return sockets;
}

std::expected<std::vector<TcpSocket>, IoError> read_tcp_table(bool ipv6) {
  const char* path = ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  auto text = read_file_limited(path, 256 * 1024 * 1024);
  if (!text) {
    // A kernel without IPv6 has no second table; that is an empty one.
    if (ipv6 && text.error().kind() == IoErrorKind::NotFound) return std::vector<TcpSocket>{};
    return std::unexpected(text.error());
  }
  return parse_proc_net_tcp(*text);
}

namespace {

// Two tasks share one descriptor table (the usual threads of a process); false when the
// kernel cannot tell, so the table is read again.
bool same_table(std::uint32_t a, std::uint32_t b) {
  return ::syscall(SYS_kcmp, static_cast<pid_t>(a), static_cast<pid_t>(b), KCMP_FILES, 0, 0) == 0;
}

// Adds `pid` as a holder of each wanted socket open in the descriptor folder.
void read_holders(const std::string& fd_dir, std::uint32_t pid, const std::set<std::uint64_t>& inodes,
                  std::map<std::uint64_t, std::vector<std::uint32_t>>& holders) {
  DIR* fds = ::opendir(fd_dir.c_str());
  if (fds == nullptr) return;
  while (dirent* fd = ::readdir(fds)) {
    if (!numeric_name(fd->d_name)) continue;
    char target[64];
    ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    auto inode = parse_number<std::uint64_t>(link.substr(8, link.size() - 9), 10);
    if (!inode || !inodes.contains(*inode)) continue;
    // One entry a process, however many of its descriptors or tasks hold the socket.
    auto& pids = holders[*inode];
    if (pids.empty() || pids.back() != pid) pids.push_back(pid);
  }
  ::closedir(fds);
}

}  // namespace

std::optional<std::map<std::uint64_t, std::vector<std::uint32_t>>> socket_holders(
    const std::set<std::uint64_t>& inodes) {
  std::map<std::uint64_t, std::vector<std::uint32_t>> holders;
  if (inodes.empty()) return holders;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  while (dirent* entry = ::readdir(proc)) {
    auto pid = numeric_name(entry->d_name);
    if (!pid) continue;
    // Each task's own table: /proc/PID/fd is the main thread's, empty once it has ended
    // while other threads run, and a thread may have unshared its table.
    const std::string task_dir = "/proc/" + std::to_string(*pid) + "/task";
    DIR* tasks = ::opendir(task_dir.c_str());
    if (tasks == nullptr) continue;
    std::vector<std::uint32_t> read_tables;
    while (dirent* task = ::readdir(tasks)) {
      auto tid = numeric_name(task->d_name);
      if (!tid) continue;
      if (std::any_of(read_tables.begin(), read_tables.end(), [&](std::uint32_t t) { return same_table(t, *tid); })) {
        continue;
      }
      read_holders(task_dir + "/" + task->d_name + "/fd", *pid, inodes, holders);
      read_tables.push_back(*tid);
    }
    ::closedir(tasks);
  }
  ::closedir(proc);
  for (auto& [inode, pids] : holders) std::sort(pids.begin(), pids.end());
  return holders;
}

std::map<std::uint64_t, std::uint32_t> socket_owners(const std::set<std::uint64_t>& inodes) {
  std::map<std::uint64_t, std::uint32_t> owners;
  if (auto holders = socket_holders(inodes)) {
    for (const auto& [inode, pids] : *holders) owners.emplace(inode, pids.front());
  }
  return owners;
}

}  // namespace tarvel::sys
