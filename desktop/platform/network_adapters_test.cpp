#include "desktop/platform/network_adapters.h"

#include <gtest/gtest.h>

#include "common/text/unicode.h"

namespace tarvel::platform {
namespace {

sys::Adapter iface(std::string name, std::uint32_t index, std::string description = "", bool up = true) {
  sys::Adapter a;
  a.name = std::move(name);
  a.if_index = index;
  a.description = std::move(description);
  a.up = up;
  return a;
}

sys::RouteRow default_route(std::uint32_t index, std::uint32_t metric, std::string next_hop,
                            int type = sys::kRouteIndirect) {
  sys::RouteRow r;
  r.if_index = index;
  r.destination = "0.0.0.0";
  r.metric = metric;
  r.next_hop = std::move(next_hop);
  r.type = type;
  return r;
}

TEST(NetworkAdapters, VirtualAdaptersByNameDescriptionOrDriver) {
  struct Case {
    sys::Adapter a;
    sys::AdapterDriver driver;
    bool is_virtual;
  };
  const Case cases[] = {
      {iface("eth0", 2, "virtio_net"), {"", "virtio_net"}, false},
      {iface("wg0", 3), {"wireguard", ""}, true},
      {iface("eth1", 4, "Intel TAP-Windows Adapter"), {"", "e1000"}, true},
      {iface("eth2", 5), {"", "WinTun"}, true},
      {iface("Tailscale0", 6), {}, true},
      {iface("tun0", 7, "tunnel"), {}, true},
      {iface("lo", 1, "loopback"), {}, true},
      {iface("zt7", 8, "ZeroTier One"), {}, true},
      {iface("en0", 9, "sing-box"), {}, true},
      {iface("myvpn", 10), {}, true},
      {iface("wlan0", 11), {"wlan", "iwlwifi"}, false},
  };
  std::vector<sys::Adapter> all;
  std::map<std::string, sys::AdapterDriver> drivers;
  for (const Case& c : cases) {
    all.push_back(c.a);
    drivers[text::to_lower(c.a.name)] = c.driver;
  }
  DriverMap map = driver_map_of(drivers);
  EXPECT_EQ(map["wlan0"], "wlan iwlwifi");
  EXPECT_EQ(map["tailscale0"], "");
  std::vector<NetworkAdapter> adapters = adapters_of(all);
  ASSERT_EQ(adapters.size(), std::size(cases));
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    EXPECT_EQ(is_virtual_adapter(adapters[i], map), cases[i].is_virtual) << adapters[i].friendly_name;
  }
}

TEST(NetworkAdapters, TheCheapestPhysicalDefaultRouteWins) {
  AdapterSnapshot s;
  s.adapters = {iface("phys7", 7), iface("phys12", 12), iface("wg0", 3, "WireGuard Tunnel"), iface("down9", 9, "", false)};
  struct Case {
    std::vector<sys::RouteRow> routes;
    std::pair<std::string, std::string> expected;
  };
  const Case cases[] = {
      {{default_route(3, 5, "10.0.0.1"), default_route(12, 25, "192.168.1.1")}, {"phys12", "192.168.1.1"}},
      {{default_route(12, 10, "10.0.0.1"), default_route(7, 10, "10.0.0.9")}, {"phys7", "10.0.0.9"}},
      // Same metric and interface: the next-hop text decides, byte by byte.
      {{default_route(7, 10, "10.0.0.3"), default_route(7, 10, "10.0.0.20")}, {"phys7", "10.0.0.20"}},
      {{default_route(7, 1, "10.0.0.1", sys::kRouteInvalid), default_route(12, 50, "10.0.0.2")}, {"phys12", "10.0.0.2"}},
      {{default_route(9, 1, "10.0.0.1"), default_route(0, 1, "10.0.0.1")}, {"", ""}},
      {{}, {"", ""}},
  };
  for (const Case& c : cases) {
    s.routes = c.routes;
    EXPECT_EQ(default_outbound_adapter_of(s), c.expected) << c.expected.first;
  }
  // Only default routes count.
  sys::RouteRow subnet = default_route(7, 0, "0.0.0.0", sys::kRouteDirect);
  subnet.destination = "10.0.0.0";
  subnet.prefix_length = 24;
  s.routes = {subnet};
  EXPECT_EQ(default_outbound_adapter_of(s), (std::pair<std::string, std::string>{"", ""}));
}

}  // namespace
}  // namespace tarvel::platform
