/*
 * Checks route parsing against a fixed table and interface listing against the running machine,
 * where only the loopback device is assumed to exist.
 */
#include "common/sys/net_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvel::sys {
namespace {

TEST(NetInterfaces, RouteRowsWithTheirTypes) {
  // Addresses are written as a little-endian machine shows them: 010200C0 is the bytes C0 00 02
  // 01, or 192.0.2.1. The last row lacks the mask column, so five rows give four routes.
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t25\t00000000\t0\t0\t0\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "tun0\t00000000\t00000000\t0201\t0\t0\t1\t00000000\t0\t0\t0\n"
      "eth1\t00000000\t0100090A\t0002\t0\t0\t7\t00000000\t0\t0\t0\n"
      "short\t00000000\n";
  std::vector<Ipv4Route> routes = parse_ipv4_routes(table);
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(ipv4_text(routes[0].gateway), "192.0.2.1");
  EXPECT_EQ(routes[0].metric, 25u);
  EXPECT_EQ(routes[0].type, 4u);
  EXPECT_EQ(ipv4_text(routes[1].destination), "192.0.2.0");
  EXPECT_EQ(ipv4_text(routes[1].mask), "255.255.255.0");
  EXPECT_EQ(routes[1].type, 3u);
  EXPECT_EQ(routes[2].type, 2u) << "a rejecting route";
  EXPECT_EQ(routes[3].type, 2u) << "a route that is not up";
  EXPECT_EQ(ipv4_text(routes[3].gateway), "10.9.0.1");
}

TEST(NetInterfaces, TheLoopbackInterfaceOfThisMachine) {
  auto interfaces = list_net_interfaces();
  // Must be an ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(interfaces) << interfaces.error().text();
  auto lo = std::find_if(interfaces->begin(), interfaces->end(), [](const NetInterface& n) { return n.name == "lo"; });
  ASSERT_NE(lo, interfaces->end());
  EXPECT_EQ(lo->description, "loopback");
  EXPECT_EQ(lo->interface_type, kInterfaceTypeLoopback);
  EXPECT_EQ(lo->luid, lo->index);
  // Checks the order over the whole list, since the directory itself promises none.
  EXPECT_TRUE(std::is_sorted(interfaces->begin(), interfaces->end(),
                             [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; }));
}

}  // namespace
}  // namespace tarvel::sys
