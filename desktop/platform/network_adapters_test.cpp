#include "desktop/platform/network_adapters.h"

#include <gtest/gtest.h>

namespace tarvel::platform {
namespace {

sys::NetInterface iface(std::string name, std::uint32_t index, std::string description = "", std::string driver = "",
                        bool up = true) {
  sys::NetInterface n;
  n.name = std::move(name);
  n.index = index;
  n.description = std::move(description);
  n.driver = std::move(driver);
  n.up = up;
  return n;
}

sys::Ipv4Route default_route(std::string iface, std::uint32_t metric, std::uint32_t gateway, std::uint32_t type = 4) {
  sys::Ipv4Route r;
  r.interface_name = std::move(iface);
  r.metric = metric;
  r.gateway = gateway;
  r.type = type;
  return r;
}

constexpr std::uint32_t gw(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

TEST(NetworkAdapters, VirtualAdaptersByNameDescriptionOrDriver) {
  struct Case {
    sys::NetInterface n;
    std::string devtype;
    bool is_virtual;
  };
  const Case cases[] = {
      {iface("eth0", 2, "virtio_net", "virtio_net"), "", false},
      {iface("wg0", 3, "", ""), "wireguard", true},
      {iface("eth1", 4, "Intel TAP-Windows Adapter", "e1000"), "", true},
      {iface("eth2", 5, "", "WinTun"), "", true},
      {iface("Tailscale0", 6), "", true},
      {iface("tun0", 7, "tunnel"), "", true},
      {iface("lo", 1, "loopback"), "", true},
      {iface("zt7", 8, "ZeroTier One"), "", true},
      {iface("en0", 9, "sing-box"), "", true},
      {iface("myvpn", 10), "", true},
      {iface("wlan0", 11, "", "iwlwifi"), "wlan", false},
  };
  std::vector<sys::NetInterface> all;
  for (const Case& c : cases) {
    all.push_back(c.n);
    all.back().devtype = c.devtype;
  }
  DriverMap drivers = driver_map_of(all);
  EXPECT_EQ(drivers["wlan0"], "wlan iwlwifi");
  EXPECT_EQ(drivers["tailscale0"], "");
  std::vector<NetworkAdapter> adapters = adapters_of(all);
  ASSERT_EQ(adapters.size(), std::size(cases));
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    EXPECT_EQ(is_virtual_adapter(adapters[i], drivers), cases[i].is_virtual) << adapters[i].friendly_name;
  }
}

TEST(NetworkAdapters, TheCheapestPhysicalDefaultRouteWins) {
  AdapterSnapshot s;
  s.interfaces = {iface("phys7", 7), iface("phys12", 12), iface("wg0", 3, "WireGuard Tunnel"),
                  iface("down9", 9, "", "", false)};
  struct Case {
    std::vector<sys::Ipv4Route> routes;
    std::pair<std::string, std::string> expected;
  };
  const Case cases[] = {
      {{default_route("wg0", 5, gw(10, 0, 0, 1)), default_route("phys12", 25, gw(192, 168, 1, 1))},
       {"phys12", "192.168.1.1"}},
      {{default_route("phys12", 10, gw(10, 0, 0, 1)), default_route("phys7", 10, gw(10, 0, 0, 9))}, {"phys7", "10.0.0.9"}},
      // Same metric and interface: the next-hop text decides, byte by byte.
      {{default_route("phys7", 10, gw(10, 0, 0, 20)), default_route("phys7", 10, gw(10, 0, 0, 3))}, {"phys7", "10.0.0.20"}},
      {{default_route("phys7", 1, gw(10, 0, 0, 1), 2), default_route("phys12", 50, gw(10, 0, 0, 2))},
       {"phys12", "10.0.0.2"}},
      {{default_route("down9", 1, gw(10, 0, 0, 1)), default_route("gone", 1, gw(10, 0, 0, 1))}, {"", ""}},
      {{}, {"", ""}},
  };
  for (const Case& c : cases) {
    s.routes = c.routes;
    EXPECT_EQ(default_outbound_adapter_of(s), c.expected) << c.expected.first;
  }
  // Only default routes count.
  sys::Ipv4Route subnet = default_route("phys7", 0, 0, 3);
  subnet.destination = gw(10, 0, 0, 0);
  subnet.mask = gw(255, 255, 255, 0);
  s.routes = {subnet};
  EXPECT_EQ(default_outbound_adapter_of(s), (std::pair<std::string, std::string>{"", ""}));
}

}  // namespace
}  // namespace tarvel::platform
