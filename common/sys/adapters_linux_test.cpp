/*
 * Tests the adapter list and the two route table parsers on Linux. The loopback test reads the
 * machine's own interfaces. The description tests create links and mount files over their sysfs
 * attributes, so they run only when the environment says they have a namespace to themselves. The
 * route tests need no system state: they feed fixed text in the kernel's format to the parsers,
 * with a made-up map from names to indexes.
 */
#include "common/sys/adapters.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvel::sys {
namespace {

TEST(Adapters, LoopbackIsListedAsSuch) {
  auto adapters = list_adapters();
  ASSERT_TRUE(adapters);
  auto lo = std::find_if(adapters->begin(), adapters->end(), [](const Adapter& a) { return a.name == "lo"; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_EQ(lo->if_type, kIfTypeSoftwareLoopback);
  // On Linux list_adapters fills both from the interface index.
  EXPECT_EQ(lo->luid, lo->if_index);
  EXPECT_TRUE(std::is_sorted(adapters->begin(), adapters->end(),
                             [](const Adapter& x, const Adapter& y) { return x.if_index < y.if_index; }));
}

// In a network and mount namespace of its own (ctest tarvel_sys_adapter_kinds, with sysfs
// mounted anew), the test makes its links and stands a uevent over a tun device's where this
// kernel has no such link to make (WireGuard): a real WireGuard link is a tunnel-type device
// whose uevent says DEVTYPE=wireguard and that has no tun_flags.
bool in_adapter_namespace() { return std::getenv("TARVEL_ADAPTER_NAMESPACE") != nullptr; }

// Holds a temporary folder for the files that stand in for sysfs attributes. Links and mounts are
// not undone here; they are left to the private namespace.
class AdapterKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!in_adapter_namespace()) GTEST_SKIP() << "runs in its private network and mount namespace";
    std::string pattern = "/tmp/tarvel-adapters-XXXXXX";
    // mkdtemp writes the real folder name over the X's in `pattern`, so the name is taken only
    // after it succeeds.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // TearDown runs after a skipped SetUp too; the folder name is then still empty and nothing is
    // removed.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }
  // The arguments pass through a shell, so a value with spaces needs its own quotes, as the alias
  // below has. Zero means that the command ran and succeeded.
  static bool ip(const std::string& arguments) { return std::system(("/usr/bin/ip " + arguments).c_str()) == 0; }
  // `text` in place of one of the link's sysfs attributes.
  bool stand_over(const std::string& link, const std::string& attribute, const std::string& text) {
    // Link and attribute together name the file, so the uevent and tun_flags of one link do not
    // overwrite each other.
    const std::string file = folder_ + "/" + link + "." + attribute;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // it is mounted.
    std::ofstream(file) << text;
    return ::mount(file.c_str(), ("/sys/class/net/" + link + "/" + attribute).c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  std::string folder_;
};

TEST_F(AdapterKinds, TheDescriptionNamesTheLinksKind) {
  // The cases follow the branches of list_adapters. An alias that lacks the kind gets it in
  // brackets: "office" becomes "office (wireguard)". "WireGuard Tunnel" already names it when case
  // is ignored, so it stays as it is. With no alias, the kind goes before "tunnel", or "tunnel"
  // stands alone when there is no kind.
  const struct {
    const char* name;
    const char* kind;  // null: the kernel's own uevent
    const char* alias;
    bool tun;
    const char* description;
  } cases[] = {
      {"wg0", "wireguard", nullptr, false, "wireguard tunnel"},
      {"wg1", "wireguard", "office", false, "office (wireguard)"},
      {"wg2", "wireguard", "WireGuard Tunnel", false, "WireGuard Tunnel"},
      {"tun7", nullptr, nullptr, true, "tunnel"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ip(std::string("tuntap add dev ") + c.name + " mode tun")) << c.name;
    if (c.kind != nullptr) {
      ASSERT_TRUE(stand_over(c.name, "uevent", std::string("DEVTYPE=") + c.kind + "\nINTERFACE=" + c.name + "\n"));
      // With tun_flags empty, the link must be recognised as a tunnel by its device type alone.
      ASSERT_TRUE(stand_over(c.name, "tun_flags", ""));
    }
    if (c.alias != nullptr) {
      ASSERT_TRUE(ip(std::string("link set dev ") + c.name + " alias '" + c.alias + "'"));
    }
  }
  // A veth pair has no kind and no driver of its own. One end is given a bridge's uevent, the
  // other keeps the kernel's, so the pair covers a kind alone and an empty description.
  ASSERT_TRUE(ip("link add br-k type veth peer name br-p"));
  ASSERT_TRUE(stand_over("br-k", "uevent", "DEVTYPE=bridge\nINTERFACE=br-k\n"));
  // Listed once, after all links, aliases and mounts are in place, since the list is a snapshot.
  auto adapters = list_adapters();
  ASSERT_TRUE(adapters);
  auto description = [&](const std::string& name) {
    auto a = std::find_if(adapters->begin(), adapters->end(), [&](const Adapter& x) { return x.name == name; });
    // A missing link gets a text of its own, so it cannot pass for the empty description expected
    // of br-p.
    return a == adapters->end() ? std::string("(missing)") : a->description;
  };
  for (const auto& c : cases) EXPECT_EQ(description(c.name), c.description) << c.name;
  EXPECT_EQ(description("br-k"), "bridge");
  EXPECT_EQ(description("br-p"), "");
  EXPECT_EQ(description("lo"), "loopback");
  auto drivers = adapter_drivers();
  EXPECT_EQ(drivers["wg0"].devtype, "wireguard");
  EXPECT_EQ(drivers["tun7"].devtype, "");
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
  // Six lines give four rows: the header is skipped, and "bad line" has too few fields. Invalid
  // routes are kept as rows.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].if_index, 2u);
  EXPECT_EQ(rows[0].interface_name, "eth0");
  EXPECT_EQ(rows[0].destination, "0.0.0.0");
  EXPECT_EQ(rows[0].prefix_length, 0);
  // On a little-endian machine the number 0102A8C0 lies in memory as C0 A8 02 01, which reads
  // 192.168.2.1.
  EXPECT_EQ(rows[0].next_hop, "192.168.2.1");
  EXPECT_EQ(rows[0].metric, 100u);
  EXPECT_EQ(rows[0].type, kRouteIndirect);
  EXPECT_EQ(rows[1].destination, "192.168.2.0");
  // The length is the count of set bits in the mask: 00FFFFFF has 24.
  EXPECT_EQ(rows[1].prefix_length, 24);
  EXPECT_EQ(rows[1].type, kRouteDirect);
  EXPECT_EQ(rows[2].type, kRouteInvalid);  // a reject route
  EXPECT_EQ(rows[3].type, kRouteInvalid);  // not up
  // The map has no "gone", so the index falls back to 0 while the name is kept.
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
  // Seven lines give three rows. The third has the local flag (80000000) and the fourth the cache
  // flag (01000000); the sixth has too few fields and the seventh starts with "zz", which is not
  // hex.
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
  // Lengths and metrics are hex in this table, unlike the IPv4 one's decimal metric: 40 is 64,
  // 00000400 is 1024 and 00000100 is 256. The last row's flags, 00200200, have the reject bit and
  // lack the up bit.
  const Expected expected[] = {
      {4, "veth-t", "::", 0, "2001:db8::1", 1024, kRouteIndirect},
      {4, "veth-t", "2001:db8::", 64, "::", 256, kRouteDirect},
      {1, "lo", "::", 0, "::", 0xffffffffu, kRouteInvalid},
  };
  // Fatal on a mismatch, because the loop indexes `expected` by the number of rows.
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
