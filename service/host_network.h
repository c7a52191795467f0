// Looks at the host before capture: the firewall rule group of the explicit-proxy fuse.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/sys/adapters.h"
#include "service/error.h"

namespace service {

// One adapter as the default-route choice sees it.
struct routeAdapter {
  std::string name;
  std::string description;
  std::string driver;
  bool up = false;
  std::uint32_t ifType = 0;
  std::uint32_t metric = 0;
};

// Lower-cased adapter name to its device type and driver name, joined by one space;
// possibly empty, never an error.
std::map<std::string, std::string> adapterDriverNames();
// Fails when a TUN-like adapter other than the guard's own is up.
Result<void> checkOtherTuns();
Result<void> checkOtherTuns(const std::vector<tarvel::sys::Adapter>& adapters);
// The physical adapter of the cheapest IPv4 default route, or empty text.
Result<std::string> physicalDefaultInterface();
std::string chooseDefaultRoute(const std::map<std::uint32_t, routeAdapter>& adapters,
                               const std::vector<tarvel::sys::RouteRow>& rows);

// The machine configuration's `firewall_probe` stands for the PowerShell check: exit 0 no
// rule group, 3 rules in force, anything else a failed check; killed with its process group
// after 35 s. No probe configured means no rule group.
Result<void> checkFirewall();

}  // namespace service
