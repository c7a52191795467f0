// The network interfaces of the current network namespace and its IPv4 and IPv6 routes, in
// the shape the adapter and route tables of the platform give them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/sys/io_error.h"

namespace tarvel::sys {

inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfTypeTunnel = 131;

struct Adapter {
  std::uint32_t if_index = 0;
  std::string name;         // friendly name and adapter name: the interface name
  std::string description;  // the alias when set (with the link's kind after it when it names none),
                            // else the kind and "tunnel" ("wireguard tunnel"), "loopback", or the
                            // kind and the driver's name, possibly empty (on Windows: the adapter's
                            // description)
  std::string adapter_name;  // Windows: the adapter's GUID in braces, apart from the friendly name
  bool up = false;          // administratively up with carrier
  std::uint32_t if_type = kIfTypeEthernet;
  std::uint32_t metric = 0;  // IPv4 interface metric
  std::uint64_t luid = 0;    // stands for the locally unique id: the index
};

// In index order.
std::expected<std::vector<Adapter>, IoError> list_adapters();

struct AdapterDriver {
  std::string devtype;  // DEVTYPE of the device's uevent (Windows: DriverDesc), may be empty
  std::string driver;   // name of the device's driver (Windows: ComponentId), may be empty
};
// Lower-cased interface name (Windows: network configuration instance id) to its driver facts.
std::map<std::string, AdapterDriver> adapter_drivers();

// Route types as the forwarding table numbers them.
inline constexpr int kRouteInvalid = 2;
inline constexpr int kRouteDirect = 3;
inline constexpr int kRouteIndirect = 4;

struct RouteRow {
  std::uint32_t if_index = 0;
  std::string interface_name;  // Windows: the interface's alias (its friendly name)
  std::string destination;     // dotted IPv4, or IPv6 in its compressed form
  int prefix_length = 0;
  std::string next_hop;  // the unspecified address of the family for an on-link route
  std::uint32_t metric = 0;
  int type = kRouteDirect;  // a row that is not up, or a reject route, is invalid
};

// The IPv4 routes of the main table.
std::expected<std::vector<RouteRow>, IoError> ipv4_routes();
// Rows of /proc/net/route; interface names resolved through `index_of`.
std::vector<RouteRow> parse_proc_net_route(std::string_view text, const std::map<std::string, std::uint32_t>& index_of);

// The IPv6 routes of the machine, without the addresses of its own interfaces and without
// cached entries.
std::expected<std::vector<RouteRow>, IoError> ipv6_routes();
// Rows of /proc/net/ipv6_route, with the same rules as ipv6_routes.
std::vector<RouteRow> parse_proc_net_ipv6_route(std::string_view text,
                                                const std::map<std::string, std::uint32_t>& index_of);

}  // namespace tarvel::sys
