/*
 * Covers the parsing of the traffic header, the no-expiry mark and the building of the request;
 * nothing is sent. Results are compared as JSON text, so the order of the members is checked along
 * with their values.
 */
#include "desktop/import/subscription_usage.h"

#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"

namespace tarvel::imports {
namespace {

TEST(ParseSubscriptionUserinfo, FiguresTheirOrderAndTheIgnoredPieces) {
  struct Case {
    const char* header;
    const char* usage;
  };
  // The edges sit side by side: 2^53 - 1 is accepted and 2^53 is not, and likewise the last
  // permitted `expire` and the second after it. A total of 0 is kept but gives no `remaining`, and
  // a use of 30 out of 15 gives 0. Without both `upload` and `download` there is no `used`.
  const Case cases[] = {
      {"upload=100; download=200; total=1000; expire=1700000000",
       R"({"upload": 100, "download": 200, "total": 1000, "expire": 1700000000, "used": 300, "remaining": 700})"},
      {"Upload = 5 ;DOWNLOAD=7", R"({"upload": 5, "download": 7, "used": 12})"},
      {"total=0; upload=1; download=2", R"({"total": 0, "upload": 1, "download": 2, "used": 3})"},
      {"upload=10; download=20; total=15", R"({"upload": 10, "download": 20, "total": 15, "used": 30, "remaining": 0})"},
      {"download=1.5e9; upload=-1; total=+5; total=; expire=12 34", "{}"},
      {"upload=00000000000000001; download=9007199254740991", R"({"download": 9007199254740991})"},
      {"download=9007199254740992; expire=253402300800", "{}"},
      {"expire=253402300799; other=5; novalue", R"({"expire": 253402300799})"},
      {"upload=1; total=9; upload=2", R"({"upload": 2, "total": 9})"},
      {"total=5", R"({"total": 5})"},
      {"", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::py_json_dumps(parse_subscription_userinfo(c.header), {}), c.usage) << c.header;
  }
  EXPECT_EQ(json::py_json_dumps(parse_subscription_userinfo(std::nullopt), {}), "{}");
}

TEST(MarkNoExpiry, WholeNamesAnnouncingUnlimitedValidity) {
  struct Case {
    const char* usage;
    std::vector<std::string> names;
    const char* marked;
  };
  // Both the wide and the plain colon match, and the ideographic space counts as white space. The
  // whole name must match, so brackets around it or a trailing space prevent the mark, and an
  // `expire` already reported is left alone.
  const Case cases[] = {
      {"{}", {"x", "套餐到期：长期有效"}, R"({"expire": 0})"},
      {R"({"total": 5})", {"到期: \u3000长期有效"}, R"({"total": 5, "expire": 0})"},
      {"{}", {"到期:长期有效"}, R"({"expire": 0})"},
      {"{}", {"[到期：长期有效]"}, "{}"},
      {"{}", {"到期：2030-01-01", "剩余流量：10 GB", "套餐到期：长期有效 "}, "{}"},
      {R"({"expire": 1700000000})", {"到期：长期有效"}, R"({"expire": 1700000000})"},
      {"{}", {}, "{}"},
  };
  for (const auto& c : cases) {
    json::Value usage = *json::parse_json_text(c.usage);
    json::PyJsonOptions options;
    options.ensure_ascii = false;
    EXPECT_EQ(json::py_json_dumps(mark_no_expiry(usage, c.names), options), c.marked) << c.usage;
  }
  // A provider that sends no header at all can still be marked through its node names.
  EXPECT_EQ(json::py_json_dumps(mark_no_expiry(parse_subscription_userinfo(std::nullopt), {"套餐到期:长期有效"}), {}),
            R"({"expire": 0})");
}

TEST(SubscriptionRequest, TheAddressIsCheckedAndTheProvidersHeadersSet) {
  auto request = subscription_request("https://sub.example.com/api?token=1");
  ASSERT_TRUE(request.has_value());
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The User-Agent comes second because it is set after the builder has added its own header.
  EXPECT_EQ(request->headers, (Headers{{"Accept-Encoding", "identity"}, {"User-Agent", "clash-verge/v2.4.3"}}));
  EXPECT_EQ(request->url, "https://sub.example.com/api?token=1");
  auto refused = subscription_request("ftp://sub.example.com/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "请输入 Clash / Mihomo 格式的 HTTP 或 HTTPS 订阅地址。");
}

}  // namespace
}  // namespace tarvel::imports
