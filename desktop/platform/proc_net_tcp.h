// The kernel's TCP socket tables as Linux shows them in /proc/net/tcp and tcp6.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::platform {

struct ListeningSocket {
  std::string address;  // as PortOwner::address
  std::uint16_t port = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const ListeningSocket&, const ListeningSocket&) = default;
};

// The rows in the listening state, of either table; lines that do not parse are skipped.
std::vector<ListeningSocket> parse_proc_net_tcp(std::string_view text);

}  // namespace tarvel::platform
