#include "desktop/platform/port_owners.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "common/json/py_text.h"
#include "desktop/platform/proc_net_tcp.h"
#include "desktop/platform/process_runner.h"

namespace tarvel::platform {
namespace {

TEST(ProcNetTcp, ListeningRowsOfBothTables) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 21365 1 "
      "0000000000000000 100 0 0 10 0\n"
      "   1: 0F02000A:9C40 22D8B85D:01BB 01 00000000:00000000 02:00000B6D 00000000  1000        0 98765 2 "
      "0000000000000000 20 4 30 10 -1\n"
      "   2: 00000000:FFFF 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 7 1 0 100 0 0 10 0\n"
      "   3: garbage\n"
      "   4: 0100007G:0277 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:0277 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000     0        0 21366 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 555 1 0000000000000000 100 0 0 10 0\n"
      "   2: B80D0120000000000000000001000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 556 1 0000000000000000 100 0 0 10 0\n"
      "   3: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 06 00000000:00000000 "
      "00:00000000 00000000  1000        0 0 1 0000000000000000 100 0 0 10 0";
  EXPECT_EQ(parse_proc_net_tcp(tcp), (std::vector<ListeningSocket>{{"127.0.0.1", 631, 21365}, {"0.0.0.0", 65535, 7}}));
  EXPECT_EQ(parse_proc_net_tcp(tcp6), (std::vector<ListeningSocket>{{"::1", 631, 21366},
                                                                    {"::ffff:127.0.0.1", 8080, 555},
                                                                    {"2001:db8::1", 80, 556}}));
  EXPECT_TRUE(parse_proc_net_tcp("").empty());
}

std::array<std::uint8_t, 16> bytes_of(std::initializer_list<unsigned> groups) {
  std::array<std::uint8_t, 16> a{};
  int i = 0;
  for (unsigned g : groups) {
    a[i++] = static_cast<std::uint8_t>(g >> 8);
    a[i++] = static_cast<std::uint8_t>(g);
  }
  return a;
}

TEST(AddressText, Ipv6FixedCases) {
  struct Case {
    std::array<std::uint8_t, 16> address;
    const char* text;
  };
  const Case cases[] = {
      {bytes_of({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {bytes_of({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {bytes_of({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {bytes_of({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},       // one zero group stays
      {bytes_of({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},          // first of equal runs
      {bytes_of({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},                  // longest run
      {bytes_of({0xFE80, 0, 0, 0, 0xABCD, 0xEF, 0, 0}), "fe80::abcd:ef:0:0"},
      {bytes_of({0, 0, 0, 0, 0, 0xFFFF, 0x7F00, 1}), "::ffff:127.0.0.1"},
      {bytes_of({0, 0, 0, 0, 0, 0xFFFF, 0, 0}), "::ffff:0.0.0.0"},
      {bytes_of({0, 0, 0, 0, 0, 0, 0x7F00, 1}), "::7f00:1"},                      // not mapped
      {bytes_of({0, 0, 0, 0, 1, 0xFFFF, 0x7F00, 1}), "::1:ffff:7f00:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ipv6_text(c.address), c.text);
  EXPECT_EQ(ipv4_text({192, 168, 0, 255}), "192.168.0.255");
}

// Python's ipaddress writes RFC 5952 text for every address but the mapped ones.
TEST(AddressText, Ipv6MatchesPython) {
  std::mt19937 rng(16);
  std::vector<std::array<std::uint8_t, 16>> addresses;
  std::string input;
  for (int n = 0; n < 3000; ++n) {
    std::array<std::uint8_t, 16> a{};
    for (int g = 0; g < 8; ++g) {
      unsigned v = rng() % 3 == 0 ? static_cast<unsigned>(rng() % 0x10000) : (rng() % 4 == 0 ? rng() % 16 : 0);
      a[2 * g] = static_cast<std::uint8_t>(v >> 8);
      a[2 * g + 1] = static_cast<std::uint8_t>(v);
    }
    bool mapped = std::all_of(a.begin(), a.begin() + 10, [](auto b) { return b == 0; }) && a[10] == 0xFF && a[11] == 0xFF;
    if (mapped) continue;
    addresses.push_back(a);
    for (auto b : a) input += fmt::format("{:02x}", b);
    input += '\n';
  }
  sys::Command python{TARVEL_PYTHON,
                      {"-c",
                       "import ipaddress, sys\n"
                       "for line in sys.stdin:\n"
                       "    print(ipaddress.IPv6Address(bytes.fromhex(line.strip())).compressed)\n"},
                      false,
                      {},
                      {}};
  auto r = run_command(python, input, true, std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_bytes;
  std::istringstream expected(r->stdout_bytes);
  std::string line;
  for (const auto& a : addresses) {
    ASSERT_TRUE(std::getline(expected, line));
    EXPECT_EQ(ipv6_text(a), line);
  }
}

TEST(PortOwners, SortedByPortPidThenAddress) {
  std::vector<PortOwner> owners = {
      {"::", "b", 20, 8080}, {"127.0.0.1", "a", 10, 9000}, {"0.0.0.0", "b", 20, 8080},
      {"::1", "c", 5, 8080}, {"0.0.0.0", "a", 10, 80},
  };
  sort_port_owners(owners);
  EXPECT_EQ(owners, (std::vector<PortOwner>{{"0.0.0.0", "a", 10, 80},
                                            {"::1", "c", 5, 8080},
                                            {"0.0.0.0", "b", 20, 8080},
                                            {"::", "b", 20, 8080},
                                            {"127.0.0.1", "a", 10, 9000}}));
}

TEST(PortOwners, ProcessNamesAndPaths) {
  EXPECT_EQ(process_name_of("/usr/bin/python3.11"), "python3.11");
  EXPECT_EQ(process_name_of("mihomo"), "mihomo");
  EXPECT_EQ(process_name_of(std::nullopt), kUnreadableProcess);
  EXPECT_EQ(process_name_of("/usr/bin/"), kUnreadableProcess);
  EXPECT_EQ(process_name_of(""), kUnreadableProcess);

  auto self = process_image_path(sys::current_process_id());
  ASSERT_TRUE(self);
  EXPECT_TRUE(std::filesystem::equivalent(*self, "/proc/self/exe"));
  EXPECT_EQ(process_image_path(0), std::nullopt);
  EXPECT_EQ(process_image_path(0x7FFFFFFF), std::nullopt);
}

TEST(PortOwners, NothingAskedNothingFound) {
  auto none = tcp_port_owners({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto err = port_table_error(122);
  EXPECT_EQ(err.message, "[Errno 122] 无法查询 TCP 端口");
  EXPECT_EQ(error_code(err), "io_error");
}

TEST(PortOwners, ListenersKeepTheOwnersOrderAndTheirMembers) {
  std::vector<PortOwner> owners{{"::1", "python3", 4242, 7901}, {"127.0.0.1", std::string(kUnreadableProcess), 0, 80}};
  EXPECT_EQ(json::py_json_dumps(json::Value(listening_ports(owners)), {}),
            "[{\"port\": 7901, \"process\": \"python3\", \"pid\": 4242, \"address\": \"::1\"}, "
            "{\"port\": 80, \"process\": \"" + std::string(kUnreadableProcess) + "\", \"pid\": 0, \"address\": \"127.0.0.1\"}]");
  EXPECT_TRUE(listening_ports({}).empty());
}

}  // namespace
}  // namespace tarvel::platform
