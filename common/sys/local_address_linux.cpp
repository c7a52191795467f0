/*
 * Lists the IPv4 addresses per interface with getifaddrs, and finds the sending address toward a
 * target by connecting a UDP socket and reading its local end.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/sys/local_address.h"

namespace tarvel::sys {

namespace {

std::string dotted(const in_addr& a) {
  char text[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
}

}  // namespace

std::map<std::string, std::vector<std::string>> interface_ipv4_addresses() {
  std::map<std::string, std::vector<std::string>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address can have a null ifa_addr. One with several IPv4 addresses
    // appears once for each, so the map entry grows; one with none gets no entry.
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    out[a->ifa_name].push_back(dotted(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr));
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<std::string> local_ipv4_toward(const std::string& address, std::uint16_t port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // Connecting a datagram socket makes the kernel pick a route and bind the source address, which
  // getsockname then reads. Without a route connect fails and out stays empty.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
    out = dotted(local.sin_addr);
  }
  ::close(fd);
  return out;
}

}  // namespace tarvel::sys
