/*
 * Pins down the address and country code checks with tables of inputs and expected results. The
 * cases sit mostly at the edges of prefixes and at the forms strict parsing must refuse.
 * Successful answers are compared as canonical text, refused ones by their exact error.
 */
#include "desktop/checks/exit/address_checks.h"

#include <gtest/gtest.h>

namespace tarvel::checks {
namespace {

// Unreadable text fails the test and yields false, so a typing mistake in the table cannot pass as
// a non-public address.
bool global(std::string_view text) {
  auto address = read_ip_text(text);
  EXPECT_TRUE(address) << text;
  return address && is_global_ip(*address);
}

TEST(AddressChecks, PublicAddressTables) {
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},          {"100.64.0.1", false},      {"100.128.0.1", true},     {"192.0.0.5", false},
      {"192.0.0.8", true},        {"192.0.0.9", true},        {"192.0.0.10", true},      {"192.0.0.170", false},
      {"192.0.0.171", false},     {"192.0.0.172", true},      {"198.19.255.255", false}, {"198.20.0.1", true},
      {"172.31.255.255", false},  {"172.32.0.1", true},       {"169.254.1.1", false},    {"224.0.0.1", true},
      {"255.255.255.255", false}, {"0.1.2.3", false},         {"203.0.113.9", false},    {"127.0.0.1", false},
      {"::ffff:8.8.8.8", false},  {"2001:4:112::1", true},    {"2001:20::1", true},      {"2001:30::1", true},
      {"2001:1::1", true},        {"2001:1::3", false},       {"2001:2::1", false},      {"2001:db8::1", false},
      {"2001:4860::8888", true},  {"2002::1", false},         {"3fff::1", false},        {"fc00::1", false},
      {"fe80::1", false},         {"fec0::1", true},          {"ff02::1", true},         {"::1", false},
      {"::", false},              {"64:ff9b:1::1", false},    {"64:ff9b::808:808", true}, {"100::1", false},
      {"100:0:0:1::1", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(global(text), expected) << text;
}

TEST(AddressChecks, PublicIpAnswersAreStrictAndCanonical) {
  // Of two equally long runs of zero groups the first is shortened, and a lone zero group is
  // written out. Letters come back in lower case.
  const std::pair<const char*, const char*> accepted[] = {
      {"2606:4700:0:0:1:0:0:1", "2606:4700::1:0:0:1"},
      {"2001:4860:4860:0:0:0:0:8888", "2001:4860:4860::8888"},
      {"2001:4860:4860::8888", "2001:4860:4860::8888"},
      {"2A00:1450:0:0:0:0:0:1", "2a00:1450::1"},
      {"8.8.8.8", "8.8.8.8"},
      {"2001:4860:0:1:2:3:4:5", "2001:4860:0:1:2:3:4:5"},
  };
  for (const auto& [text, canonical] : accepted) {
    auto got = check_public_ip_value(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, canonical);
  }
  for (const char* refused : {"::ffff:8.8.8.8", "008.8.8.8", "1.2.3.4.5", " 8.8.8.8", "8.8.8.8\n", "2001:DB8::1",
                              "224.0.0.1", "ff02::1", "fe80::1%eth0", "[2001:4860::1]", "8.8.8.8:80", "", "8.8.8",
                              "2001:4860:0:1:2:3:4:5:6", "1::2::3", "10.0.0.1"}) {
    auto got = check_public_ip_value(refused);
    // The assertion must end the test here, since error() may not be called on a result that holds
    // a value.
    ASSERT_FALSE(got) << refused;
    EXPECT_EQ(got.error(), ProbeError::message("未返回有效公网 IP"));
  }
}

TEST(AddressChecks, CountryCodeAnswers) {
  // Trimming includes the ideographic space U+3000. UK, EU and XX have the right length but are
  // not in the catalog, so two letters alone are not enough.
  const std::pair<std::optional<std::string_view>, const char*> cases[] = {
      {" us ", "US"}, {"xk", "XK"}, {"\u3000gb\t", "GB"}, {"US", "US"},
      {"usa", nullptr}, {"U", nullptr}, {"XX", nullptr}, {"EU", nullptr}, {"UK", nullptr}, {"", nullptr},
      {"  ", nullptr}, {"\u00fcs", nullptr}, {std::nullopt, nullptr},
  };
  for (const auto& [text, code] : cases) {
    auto got = check_country_code_value(text);
    if (code != nullptr) {
      ASSERT_TRUE(got) << *text;
      EXPECT_EQ(*got, code);
    } else {
      ASSERT_FALSE(got) << text.value_or("(absent)");
      EXPECT_EQ(got.error(), ProbeError::message("未返回有效地区码"));
    }
  }
}

TEST(AddressChecks, JsonIpValues) {
  EXPECT_EQ(canonical_ip_text(*read_ip_value(json::Value(std::uint64_t{134744072}))), "8.8.8.8");
  // 2^32 is the first number read as IPv6; one less would still be 255.255.255.255.
  EXPECT_EQ(canonical_ip_text(*read_ip_value(json::Value(std::uint64_t{1} << 32))), "::1:0:0");
  EXPECT_EQ(canonical_ip_text(*read_ip_value(json::Value("1.1.1.1"))), "1.1.1.1");
  EXPECT_EQ(canonical_ip_text(*read_ip_value(json::Value(std::uint64_t{16909060}))), "1.2.3.4");
  // A boolean or a fraction must not be taken for a number to convert.
  for (const json::Value& no : {json::Value(std::int64_t{-1}), json::Value(1.5), json::Value(true), json::Value()}) {
    EXPECT_FALSE(read_ip_value(no));
  }
}

}  // namespace
}  // namespace tarvel::checks
