// The whole core configuration from the routing settings and the catalog: one listener per
// route, the chained proxies, the select groups that steer and guard the routes at run
// time, DNS, TUN capture, sniffer, rule providers and the ordered rules.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "coreconfig/rules.h"
#include "coreconfig/settings.h"

namespace coreconfig {

using tarvel::json::Object;

struct Layout {
  // The configuration's top-level members other than "proxies", "listeners" and "proxy-groups".
  Object Config;
  std::vector<Object> Proxies;
  std::vector<Object> Listeners;
  std::vector<Object> Groups;
  Targets RouteTargets;  // trimmed route name to the route's proxy or pick group
  Targets BindTargets;   // the same, without "前置+VPN" routes
  Targets GuardGroups;   // exit-only routes to their exit guard group
  std::string SelectedTarget;
  std::string ClaudeRoute;  // untrimmed name of the selected route when it guards Claude
  std::vector<Rule> ActiveRules;
  std::vector<std::string> DisabledCategories;

  // A copy of the map in which every exit-only route points at its guard group.
  Targets Gated(const Targets& targets) const;
};

// The configuration, or the first problem as a sentence for the user. Pure: the settings
// and the catalog are only read, so any number of threads may build at once.
Result<Layout> Build(const Settings& settings, std::string_view device, bool validate, bool diagnostic,
                     const Catalog& catalog);

// Puts the selected route first in the two groups that choose among routes.
void PreferSelected(Layout& layout);

// The "tun" block for a device, without "dns-mode".
Object TunConfig(std::string_view device);

// The ports the configuration's "listeners" name.
std::set<std::uint16_t> ListenerPorts(const Object& config);
// The "sniffer" block; `extraPorts` adds 8443 to TLS and 8080 to HTTP.
Object Sniffer(bool extraPorts);

inline constexpr std::size_t kMaxRoutes = 8192;
inline constexpr std::size_t kMaxRouteName = 1024;
inline constexpr int kDefaultSmartPort = 7900;

}  // namespace coreconfig
