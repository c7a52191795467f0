#include "common/sys/adapters.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvel::sys {
namespace {

TEST(Adapters, LoopbackIsListedAsSuch) {
  auto adapters = list_adapters();
  ASSERT_TRUE(adapters);
  auto lo = std::find_if(adapters->begin(), adapters->end(), [](const Adapter& a) { return a.name == "lo"; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_EQ(lo->if_type, kIfTypeSoftwareLoopback);
  EXPECT_EQ(lo->luid, lo->if_index);
  EXPECT_TRUE(std::is_sorted(adapters->begin(), adapters->end(),
                             [](const Adapter& x, const Adapter& y) { return x.if_index < y.if_index; }));
}

TEST(Routes, ProcNetRouteRows) {
  const std::string text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "wg0\t00000000\t00000000\t0201\t0\t0\t5\t00000000\t0\t0\t0\n"
      "gone\t00000000\t00000000\t0000\t0\t0\t0\t00000000\t0\t0\t0\n"
      "bad line\n";
  auto rows = parse_proc_net_route(text, {{"eth0", 2}, {"wg0", 7}});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].if_index, 2u);
  EXPECT_EQ(rows[0].interface_name, "eth0");
  EXPECT_EQ(rows[0].destination, "0.0.0.0");
  EXPECT_EQ(rows[0].prefix_length, 0);
  EXPECT_EQ(rows[0].next_hop, "192.168.2.1");
  EXPECT_EQ(rows[0].metric, 100u);
  EXPECT_EQ(rows[0].type, kRouteIndirect);
  EXPECT_EQ(rows[1].destination, "192.168.2.0");
  EXPECT_EQ(rows[1].prefix_length, 24);
  EXPECT_EQ(rows[1].type, kRouteDirect);
  EXPECT_EQ(rows[2].type, kRouteInvalid);  // a reject route
  EXPECT_EQ(rows[3].type, kRouteInvalid);  // not up
  EXPECT_EQ(rows[3].if_index, 0u);
  EXPECT_EQ(rows[3].interface_name, "gone");
}

// The kernel's IPv6 table lists every table: the local addresses and cached entries are left
// out, the unreachable sentinel is an invalid row.
TEST(Routes, ProcNetIpv6RouteRows) {
  const std::string zero(32, '0');
  const std::string text =
      zero + " 00 " + zero + " 00 20010db8000000000000000000000001 00000400 00000001 00000000 00000003 veth-t\n" +
      "20010db8000000000000000000000000 40 " + zero + " 00 " + zero + " 00000100 00000001 00000000 00000001 veth-t\n" +
      "00000000000000000000000000000001 80 " + zero + " 00 " + zero + " 00000000 00000002 00000000 80200001 lo\n" +
      "20010db8000000000000000000000099 80 " + zero + " 00 " + zero + " 00000000 00000001 00000000 01000003 veth-t\n" +
      zero + " 00 " + zero + " 00 " + zero + " ffffffff 00000001 00000000 00200200 lo\n" +
      "2001 40 short line\n" + "zz010db8000000000000000000000000 40 " + zero + " 00 " + zero +
      " 00000100 00000001 00000000 00000001 veth-t\n";
  auto rows = parse_proc_net_ipv6_route(text, {{"veth-t", 4}, {"lo", 1}});
  struct Expected {
    std::uint32_t if_index;
    const char* interface_name;
    const char* destination;
    int prefix_length;
    const char* next_hop;
    std::uint32_t metric;
    int type;
  };
  const Expected expected[] = {
      {4, "veth-t", "::", 0, "2001:db8::1", 1024, kRouteIndirect},
      {4, "veth-t", "2001:db8::", 64, "::", 256, kRouteDirect},
      {1, "lo", "::", 0, "::", 0xffffffffu, kRouteInvalid},
  };
  ASSERT_EQ(rows.size(), std::size(expected));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].if_index, expected[i].if_index);
    EXPECT_EQ(rows[i].interface_name, expected[i].interface_name);
    EXPECT_EQ(rows[i].destination, expected[i].destination);
    EXPECT_EQ(rows[i].prefix_length, expected[i].prefix_length);
    EXPECT_EQ(rows[i].next_hop, expected[i].next_hop);
    EXPECT_EQ(rows[i].metric, expected[i].metric);
    EXPECT_EQ(rows[i].type, expected[i].type);
  }
}

}  // namespace
}  // namespace tarvel::sys
