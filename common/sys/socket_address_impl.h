// The address conversions the Linux sockets and Winsock share, for the two implementation
// files only: each includes its platform's socket headers before this one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel::sys::detail {

// Fills `storage` from an IP literal (an IPv6 one may stand in brackets) and a port; the
// address length, or 0 when the text is no IP literal.
inline std::size_t fill_sockaddr(std::string_view ip, std::uint16_t port, sockaddr_storage& storage) {
  std::string text(ip);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

inline std::string sockaddr_ip(const sockaddr_storage& s) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (s.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&s)->sin_addr, buf, sizeof buf);
  } else if (s.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

inline std::uint16_t sockaddr_port(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&s)->sin_port);
  if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&s)->sin6_port);
  return 0;
}

// 127.0.0.0/8 or ::1.
inline bool loopback_sockaddr(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&s)->sin_addr.s_addr) >> 24) == 127;
  }
  if (s.ss_family != AF_INET6) return false;
  const auto* bytes = reinterpret_cast<const sockaddr_in6*>(&s)->sin6_addr.s6_addr;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

}  // namespace tarvel::sys::detail
