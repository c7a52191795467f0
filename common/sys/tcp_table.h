// The kernel's TCP socket tables (/proc/net/tcp and tcp6 on Linux, the extended TCP table
// on Windows) and which processes hold the sockets.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys/io_error.h"

namespace tarvel::sys {

inline constexpr int kTcpEstablished = 1;
inline constexpr int kTcpListen = 10;

struct TcpSocket {
  std::string local_address;  // dotted IPv4, or IPv6 in RFC 5952 form ("::ffff:" + dotted when mapped)
  std::uint16_t local_port = 0;
  std::string remote_address;
  std::uint16_t remote_port = 0;
  int state = 0;  // the kernel's numbering: 1 established, 10 listening
  std::uint64_t inode = 0;

  friend bool operator==(const TcpSocket&, const TcpSocket&) = default;
};

// Every row of either table; lines that do not parse are skipped.
std::vector<TcpSocket> parse_proc_net_tcp(std::string_view text);

// The IPv4 table, or the IPv6 one; a system without IPv6 has an empty IPv6 table.
std::expected<std::vector<TcpSocket>, IoError> read_tcp_table(bool ipv6);

// The lowest pid holding each of these sockets open; sockets of processes whose
// descriptors cannot be looked at are left out.
std::map<std::uint64_t, std::uint32_t> socket_owners(const std::set<std::uint64_t>& inodes);

#ifndef _WIN32
// Every process holding each of these sockets open (any socket inode, from the descriptors
// of each of its tasks), lowest pid first; none when the process list cannot be read.
std::optional<std::map<std::uint64_t, std::vector<std::uint32_t>>> socket_holders(
    const std::set<std::uint64_t>& inodes);
#endif

#ifdef _WIN32
// A listening socket and its owner, which Windows gives with the row.
struct TcpListener {
  std::string local_address;  // as TcpSocket::local_address
  std::uint16_t local_port = 0;
  std::uint32_t owner_pid = 0;

  friend bool operator==(const TcpListener&, const TcpListener&) = default;
};

// The listening sockets of one family, in the table's order. An error's os code is the
// failing call's result: 122 (the buffer too small) when the table kept growing.
std::expected<std::vector<TcpListener>, IoError> read_tcp_listeners(bool ipv6);
#endif

}  // namespace tarvel::sys
