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
}

}  // namespace
}  // namespace tarvel::sys
