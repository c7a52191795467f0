// The network interfaces of this machine's current network namespace and its IPv4 route
// table, as one reader for the desktop and the service.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/sys/io_error.h"

namespace tarvel::sys {

inline constexpr std::uint32_t kInterfaceTypeTunnel = 131;
inline constexpr std::uint32_t kInterfaceTypeLoopback = 24;
inline constexpr std::uint32_t kInterfaceTypeOther = 6;  // Ethernet and everything else

struct NetInterface {
  std::string name;
  std::uint32_t index = 0;
  bool up = false;  // administratively up and with carrier
  // The alias when one is set, else "tunnel" or "loopback" by link type, else the driver's name.
  std::string description;
  std::uint32_t interface_type = kInterfaceTypeOther;
  std::string devtype;  // DEVTYPE of the device's uevent; empty when it has none
  std::string driver;   // name of the device's driver; empty when it has none
  std::vector<std::string> ipv4_addresses;  // dotted decimal, in the system's order
};

// In ifindex order.
std::expected<std::vector<NetInterface>, IoError> list_net_interfaces();

struct Ipv4Route {
  std::string interface_name;
  std::uint32_t destination = 0;  // host order
  std::uint32_t mask = 0;
  std::uint32_t gateway = 0;
  std::uint32_t metric = 0;
  // 2 for a route that is not up or that rejects; 3 direct, 4 through a gateway.
  std::uint32_t type = 3;
};

std::expected<std::vector<Ipv4Route>, IoError> read_ipv4_routes();

// Dotted decimal of a host-order address.
std::string ipv4_text(std::uint32_t address);

}  // namespace tarvel::sys

namespace tarvel::sys {

// The local IPv4 address the system would send from toward `address` (a UDP socket is
// connected, which sends nothing); none when there is no route or on any failure.
std::optional<std::string> local_ipv4_toward(const std::string& address, std::uint16_t port);

}  // namespace tarvel::sys
