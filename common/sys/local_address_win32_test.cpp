/*
 * Checks the sending address toward loopback, the refusal of a malformed target, and the form of
 * the listed addresses, whose values depend on the machine.
 */
#include "common/sys/local_address.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tarvel::sys {
namespace {

bool is_dotted_quad(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  char tail = 0;
  return std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 && c < 256 &&
         d < 256;
}

TEST(LocalAddressWindows, TheSendingAddressTowardLoopbackAndBadInput) {
  EXPECT_EQ(local_ipv4_toward("127.0.0.1", 53), "127.0.0.1");
  EXPECT_EQ(local_ipv4_toward("not an address", 53), std::nullopt);
  for (const auto& [name, addresses] : interface_ipv4_addresses()) {
    EXPECT_FALSE(name.empty());
    for (const std::string& a : addresses) EXPECT_TRUE(is_dotted_quad(a)) << name << " " << a;
  }
}

}  // namespace
}  // namespace tarvel::sys
