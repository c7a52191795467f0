// Which network adapter carries the machine's own traffic: the adapters that are up, the
// physical ones told from tunnels and VPNs by their names, and the one with the cheapest
// IPv4 default route.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/sys/adapters.h"
#include "desktop/settings/app_error.h"

namespace tarvel::platform {

struct NetworkAdapter {
  std::string friendly_name;
  std::string description;
  std::string adapter_name;
  std::uint32_t if_index = 0;
  friend bool operator==(const NetworkAdapter&, const NetworkAdapter&) = default;
};

// Lower-cased adapter name -> driver text (device type and driver name, the readable ones
// joined by one space).
using DriverMap = std::map<std::string, std::string>;

// What the queries read, so that their rules can be tested on any machine.
struct AdapterSnapshot {
  std::vector<sys::Adapter> adapters;
  std::map<std::string, sys::AdapterDriver> drivers;
  std::vector<sys::RouteRow> routes;
};

std::vector<NetworkAdapter> adapters_of(const std::vector<sys::Adapter>& adapters);
DriverMap driver_map_of(const std::map<std::string, sys::AdapterDriver>& drivers);
bool is_virtual_adapter(const NetworkAdapter& adapter, const DriverMap& drivers);
// (friendly name, gateway), both empty when no physical default route exists.
std::pair<std::string, std::string> default_outbound_adapter_of(const AdapterSnapshot& snapshot);

std::expected<std::vector<NetworkAdapter>, settings::AppError> list_adapters();
DriverMap adapter_driver_info();
std::expected<std::pair<std::string, std::string>, settings::AppError> default_outbound_adapter();
// The first IPv4 address of the adapter named exactly so, or with an empty name the local
// address of the outbound path; empty when none is found.
std::string outbound_local_address(const std::string& friendly_name);

}  // namespace tarvel::platform
