/*
 * Takes a snapshot of one family's listening sockets with their owners, in a buffer resized until
 * the table fits, then turns each row into address text, a host-order port and a pid.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/sys/tcp_table.h"
#include "common/text/ip_address.h"

namespace tarvel::sys {

namespace {

std::string address_text(const unsigned char* bytes, bool v6) {
  text::IpAddress a;
  a.v6 = v6;
  // The row's bytes are already in network order, so they are copied as they stand.
  std::memcpy(a.bytes.data(), bytes, v6 ? 16 : 4);
  return a.to_string();
}

// The port fields hold the port in network byte order in their first two bytes.
std::uint16_t port_of(DWORD field) {
  // Port 631 is 0x0277, stored as bytes 02 77, and (0x02 << 8) | 0x77 gives 631 whatever the
  // machine's byte order.
  const auto* b = reinterpret_cast<const unsigned char*>(&field);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace

std::expected<std::vector<TcpListener>, IoError> read_tcp_listeners(bool ipv6) {
  const ULONG family = ipv6 ? AF_INET6 : AF_INET;
  DWORD size = 0;
  // With no buffer this call only asks for the size, so ERROR_INSUFFICIENT_BUFFER is the expected
  // answer here.
  DWORD result = GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  if (result != NO_ERROR && result != ERROR_INSUFFICIENT_BUFFER) return std::unexpected(IoError::os(static_cast<int>(result)));
  // Whole 64-bit words, so the rows are aligned whatever size the system asked for.
  std::vector<std::uint64_t> buffer;
  // Sockets may open between two calls, so a size just reported can already be too small. After
  // four misses the last result is still ERROR_INSUFFICIENT_BUFFER and is returned as the error.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD bytes = std::max<DWORD>(size, 4);
    // Rounds up to whole words: 60 bytes become 64, and the minimum of 4, room for the row count,
    // becomes 8.
    bytes = (bytes + 7) / 8 * 8;
    buffer.assign(bytes / 8, 0);
    size = bytes;
    result = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (result != ERROR_INSUFFICIENT_BUFFER) break;  // the table grew: the new size is in `size`
  }
  if (result != NO_ERROR) return std::unexpected(IoError::os(static_cast<int>(result)));

  std::vector<TcpListener> rows;
  if (ipv6) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    // The row count bounds the loop, as the buffer may be longer than the table.
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      rows.push_back({address_text(row.ucLocalAddr, true), port_of(row.dwLocalPort), row.dwOwningPid});
    }
  } else {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      rows.push_back({address_text(reinterpret_cast<const unsigned char*>(&row.dwLocalAddr), false),
                      port_of(row.dwLocalPort), row.dwOwningPid});
    }
  }
  return rows;
}

}  // namespace tarvel::sys
