/*
 * Feeds made-up routes and adapters to the deciding functions, so no result depends on the machine
 * running the tests.
 */
#include "service/host_network.h"

#include <gtest/gtest.h>

namespace service {
namespace {

using tarvel::sys::RouteRow;

// A row that passes the checks on the row itself, so a case built from it turns only on the
// adapter and the cost.
RouteRow defaultRoute(std::uint32_t index, std::uint32_t metric) {
  RouteRow r;
  r.if_index = index;
  r.destination = "0.0.0.0";
  r.prefix_length = 0;
  r.metric = metric;
  r.type = tarvel::sys::kRouteIndirect;
  return r;
}

TEST(DefaultRoute, CheapestPhysicalAdapter) {
  // Only 7 and 12 are usable, with interface metrics 10 and 5. The others are barred by a VPN
  // description, the tunnel type, being down, a reserved name and a WireGuard driver.
  std::map<std::uint32_t, routeAdapter> adapters = {
      {7, {"eth0", "e1000", "", true, 6, 10}},
      {12, {"eth1", "virtio_net", "", true, 6, 5}},
      {3, {"corp", "Example VPN adapter", "", true, 6, 0}},
      {4, {"tun0", "tunnel", "", true, 131, 0}},
      {5, {"down0", "", "", false, 6, 0}},
      {6, {"TarvelTun", "", "", true, 6, 0}},
      {8, {"wg9", "", "wireguard", true, 6, 0}},
  };
  struct Case {
    std::vector<RouteRow> rows;
    std::string chosen;
  } cases[] = {
      {{defaultRoute(7, 5), defaultRoute(12, 10)}, "eth0"},  // equal cost: the lower index
      {{defaultRoute(12, 10), defaultRoute(7, 6)}, "eth1"},
      {{defaultRoute(3, 0), defaultRoute(7, 100)}, "eth0"},  // a VPN is never chosen
      {{defaultRoute(4, 0), defaultRoute(5, 0), defaultRoute(6, 0), defaultRoute(8, 0), defaultRoute(99, 0)}, ""},
  };
  // Costs add the route and interface metrics. First case: 5 + 10 and 10 + 5 tie at 15, so index 7
  // wins; second: 15 for eth1 beats 16 for eth0. Index 99 has no adapter at all.
  for (const Case& c : cases) EXPECT_EQ(chooseDefaultRoute(adapters, c.rows), c.chosen);

  // Both rows use good adapters, so they can be refused only for the prefix and the route type.
  RouteRow notDefault = defaultRoute(7, 0);
  notDefault.prefix_length = 24;
  notDefault.destination = "192.168.2.0";
  RouteRow rejected = defaultRoute(12, 0);
  rejected.type = tarvel::sys::kRouteInvalid;
  EXPECT_EQ(chooseDefaultRoute(adapters, {notDefault, rejected}), "");
}

TEST(OtherTuns, OnlyUpTunLikeAdaptersBlock) {
  auto adapter = [](std::string name, std::string description, bool up) {
    tarvel::sys::Adapter a;
    a.name = std::move(name);
    a.description = std::move(description);
    a.up = up;
    return a;
  };
  const std::string busy = "已有其他 TUN 网卡运行，请先关闭后再启用系统熔断";
  struct Case {
    tarvel::sys::Adapter a;
    bool blocks;
  } cases[] = {
      {adapter("wg0", "WireGuard Tunnel", false), false},
      {adapter("wg0", "WireGuard Tunnel", true), true},
      {adapter("TarvelGuardTun", "tunnel", true), false},
      {adapter("TarvelTun", "tunnel", true), true},
      {adapter("Mihomo", "", true), true},
      {adapter("eth0", "e1000", true), false},
  };
  // "wg0" is caught through its description alone and "Mihomo" through its name alone, whatever
  // the case.
  for (const Case& c : cases) {
    auto r = checkOtherTuns({c.a});
    EXPECT_EQ(!r, c.blocks) << c.a.name;
    if (!r) {
      EXPECT_EQ(r.error().message, busy);
    }
  }
}

}  // namespace
}  // namespace service
