/*
 * Checks the address and prefix parsers against tables in which a row either names the expected
 * canonical text or holds nullopt, meaning that the input must be refused. A good address is
 * parsed and written back, so one row tests both directions. A good prefix also goes through
 * masked() before it is written, which shows that the host bits are cleared.
 */
#include "common/text/ip_address.h"

#include <gtest/gtest.h>

namespace tarvel::text {
namespace {

TEST(IpAddress, ParsesAndWritesCanonicalText) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},                  // one zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:201", "::ffff:192.0.2.1"},
      {"::192.0.2.1", "::c000:201"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"01.2.3.4", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.4%eth0", std::nullopt},
      {"fe80::1%", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7::8", std::nullopt},
      {"1::2::3", std::nullopt},
      {"12345::", std::nullopt},
      {"1:2:3:4:5:1.2.3.4", std::nullopt},
      {"1:", std::nullopt},
      {"", std::nullopt},
      {"example.com", std::nullopt},
  };
  for (const Case& c : cases) {
    auto a = parse_ip_address(c.in);
    if (c.out) {
      // ASSERT rather than EXPECT, because the next line dereferences the optional. A wrongly
      // refused input therefore ends the test here, and the later rows do not run.
      ASSERT_TRUE(a.has_value()) << c.in;
      EXPECT_EQ(a->to_string(), *c.out) << c.in;
    } else {
      EXPECT_FALSE(a.has_value()) << c.in;
    }
  }
}

TEST(IpPrefix, ParsesStrictLengthsAndMasks) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> masked;
  } cases[] = {
      {"203.0.113.77/24", "203.0.113.0/24"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"2001:db8::ffff/120", "2001:db8::ff00/120"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120"},
      {"1.2.3.4/33", std::nullopt},
      {"1.2.3.4/024", std::nullopt},
      {"1.2.3.4/+4", std::nullopt},
      {"1.2.3.4/", std::nullopt},
      {"fe80::1%eth0/64", std::nullopt},
      {"1.2.3.4", std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = parse_ip_prefix(c.in);
    if (c.masked) {
      ASSERT_TRUE(p.has_value()) << c.in;
      EXPECT_EQ(p->masked().to_string(), *c.masked) << c.in;
    } else {
      EXPECT_FALSE(p.has_value()) << c.in;
    }
  }
}

}  // namespace
}  // namespace tarvel::text
