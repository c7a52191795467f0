#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <set>

#include "desktop/platform/port_owners.h"
#include "desktop/platform/proc_net_tcp.h"
#include "common/sys/tcp_table.h"

namespace tarvel::platform {

namespace {

// The whole of a /proc file (they report no size), or the errno of the failure.
std::expected<std::string, int> read_proc_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::expected<std::vector<PortOwner>, AppError> tcp_port_owners(const std::vector<std::uint16_t>& ports) {
  std::vector<PortOwner> owners;
  if (ports.empty()) return owners;
  const std::set<std::uint16_t> wanted(ports.begin(), ports.end());
  std::vector<ListeningSocket> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = read_proc_file(table);
    if (!text) {
      // A kernel without IPv6 has no second table; that is an empty one, not a failure.
      if (text.error() == ENOENT && std::string_view(table).ends_with("6")) continue;
      return std::unexpected(port_table_error(text.error()));
    }
    for (ListeningSocket& s : parse_proc_net_tcp(*text)) {
      if (wanted.contains(s.port)) sockets.push_back(std::move(s));
    }
  }
  if (sockets.empty()) return owners;

  std::set<std::uint64_t> inodes;
  for (const ListeningSocket& s : sockets) inodes.insert(s.inode);
  const auto pids = sys::socket_owners(inodes);
  for (ListeningSocket& s : sockets) {
    auto it = pids.find(s.inode);
    std::uint32_t pid = it == pids.end() ? 0 : it->second;
    owners.push_back({std::move(s.address), process_name_of(pid == 0 ? std::nullopt : process_image_path(pid)), pid, s.port});
  }
  sort_port_owners(owners);
  return owners;
}

std::optional<std::string> process_image_path(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(4096, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

}  // namespace tarvel::platform
