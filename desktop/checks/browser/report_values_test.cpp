#include "desktop/checks/browser/report_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/reader.h"

namespace tarvel::checks {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse_json_text(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

TEST(BrowserReportValues, CanonicalIpText) {
  struct Case {
    const char* json;  // nullptr: absent
    bool v6_only;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {R"("1.2.3.4")", false, "1.2.3.4"},
      {R"("  1.2.3.4\n")", false, "1.2.3.4"},
      {R"("\u00a01.2.3.4\u3000")", false, "1.2.3.4"},      // Unicode white space, not just ASCII
      {R"("\u200b1.2.3.4")", false, ""},                   // a zero-width space is not white space
      {R"("2001:0DB8::0001")", false, "2001:db8::1"},
      {R"("2001:0DB8:0:0:0:0:0:1")", true, "2001:db8::1"},
      {R"("1.2.3.4")", true, ""},                          // IPv4 while only IPv6 counts
      {R"("01.2.3.4")", false, ""},
      {R"("1.2.3.4:80")", false, ""},
      {R"("fe80::1%eth0")", false, ""},
      {R"("1.2.3.4 5")", false, ""},
      {R"(7)", false, ""},
      {R"(null)", false, ""},
      {nullptr, false, ""},
      {R"(["1.2.3.4"])", false, ""},
      {R"("")", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json == nullptr ? "absent" : c.json);
    if (c.json == nullptr) {
      EXPECT_EQ(canonical_ip_text(nullptr, c.v6_only), c.expected);
    } else {
      const json::Value value = parse(c.json);
      EXPECT_EQ(canonical_ip_text(&value, c.v6_only), c.expected);
    }
  }
}

TEST(BrowserReportValues, UniquePublicIpsKeepsPublicUnicastOnceInOrder) {
  const json::Value value = parse(R"([
    "8.8.8.8", "10.0.0.1", "127.0.0.1", "224.0.0.251", "ff02::fb", "2001:4860:4860:0:0:0:0:8888",
    " 1.1.1.1", "8.8.8.8", "2001:4860:4860::8888", "::ffff:8.8.8.8", "fe80::1", 5, null, "x",
    "1.1.1.1", "192.168.1.1", "100.64.0.1"])");
  EXPECT_EQ(unique_public_ips(&value),
            (std::vector<std::string>{"8.8.8.8", "2001:4860:4860::8888", "1.1.1.1"}));
  for (const char* other : {R"({"a": "8.8.8.8"})", R"("8.8.8.8")", "null"}) {
    const json::Value not_list = parse(other);
    EXPECT_TRUE(unique_public_ips(&not_list).empty()) << other;
  }
  EXPECT_TRUE(unique_public_ips(nullptr).empty());
}

}  // namespace
}  // namespace tarvel::checks
