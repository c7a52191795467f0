/*
 * Lists the IPv4 addresses per adapter from the system's adapter table, and finds the sending
 * address toward a target through a connected UDP socket. The socket path starts Winsock on first
 * use.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "common/sys/local_address.h"
#include "common/sys/wide_text.h"

namespace tarvel::sys {

namespace {

// Winsock is started once for the process and never stopped.
bool winsock_ready() {
  // A function-local static is initialised once even when threads race here. A failed start is
  // remembered as well and not tried again.
  static const bool ready = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string dotted(const in_addr& a) {
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
}

}  // namespace

std::map<std::string, std::vector<std::string>> interface_ipv4_addresses() {
  std::map<std::string, std::vector<std::string>> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  // Set to the overflow code so that the loop runs at least once.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The table may grow between the calls.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    // On overflow the call writes the size it needs into size, and the next round resizes the
    // buffer to that.
    result = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // Covers four overflows in a row as well as other failures; the caller sees an empty map either
  // way.
  if (result != NO_ERROR) return out;
  // The adapters form a linked list whose nodes lie inside buffer, so it must stay alive and
  // unresized during the walk.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    std::string name = a->FriendlyName != nullptr ? utf8_from_wide(a->FriendlyName) : std::string(a->AdapterName);
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      // The entry is created here, so an adapter without an IPv4 address does not appear in the
      // map.
      out[name].push_back(dotted(reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr));
    }
  }
  return out;
}

std::optional<std::string> local_ipv4_toward(const std::string& address, std::uint16_t port) {
  if (!winsock_ready()) return std::nullopt;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return std::nullopt;
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in local{};
  int length = sizeof local;
  if (connect(s, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
    out = dotted(local.sin_addr);
  }
  closesocket(s);
  return out;
}

}  // namespace tarvel::sys
