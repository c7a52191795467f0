#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <set>

#include "desktop/platform/port_owners.h"
#include "desktop/platform/proc_net_tcp.h"
#include "common/sys/process.h"
#include "common/sys/tcp_table.h"

namespace tarvel::platform {

std::expected<std::vector<PortOwner>, AppError> tcp_port_owners(const std::vector<std::uint16_t>& ports) {
  std::vector<PortOwner> owners;
  if (ports.empty()) return owners;
  const std::set<std::uint16_t> wanted(ports.begin(), ports.end());
  std::vector<ListeningSocket> sockets;
  for (bool ipv6 : {false, true}) {
    auto table = sys::read_tcp_table(ipv6);
    if (!table) return std::unexpected(port_table_error(table.error().os_code().value_or(EIO)));
    for (sys::TcpSocket& s : *table) {
      if (s.state == sys::kTcpListen && wanted.contains(s.local_port)) {
        sockets.push_back({std::move(s.local_address), s.local_port, s.inode});
      }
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
  return sys::process_program_path(pid);
}

}  // namespace tarvel::platform
