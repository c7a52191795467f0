#include "desktop/import/url_split.h"

#include <gtest/gtest.h>

namespace tarvel::imports {
namespace {

struct SplitCase {
  std::string_view input;
  std::string_view scheme, netloc, path, query, fragment;
};

TEST(UrlSplit, CutsTextIntoItsParts) {
  const SplitCase cases[] = {
      {"  HTTP://[::1]:8080/a?b#c", "http", "[::1]:8080", "/a", "b", "c"},
      {"ht\ttp://ex\r\nample.com/p ", "http", "example.com", "/p ", "", ""},
      {"//[fe80::1%25]/x", "", "[fe80::1%25]", "/x", "", ""},
      {"mailto:x", "mailto", "", "x", "", ""},
      {"1a:b", "", "", "1a:b", "", ""},
      {":x", "", "", ":x", "", ""},
      {"a_b:c", "", "", "a_b:c", "", ""},
      {"//", "", "", "", "", ""},
      {"s:///p", "s", "", "/p", "", ""},
      {"h://n/p#f?q", "h", "n", "/p", "", "f?q"},
      {"h://n?", "h", "n", "", "", ""},
      {"h://[vA.x]", "h", "[vA.x]", "", "", ""},
      {"h://[vff.x]", "h", "[vff.x]", "", "", ""},
      {"h://[::1]:", "h", "[::1]:", "", "", ""},
      {"h://例子.中国/", "h", "例子.中国", "/", "", ""},
      {"h://ｅｘ.com/", "h", "ｅｘ.com", "/", "", ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto split = url_split(c.input);
    ASSERT_TRUE(split.has_value()) << split.error();
    EXPECT_EQ(split->scheme, c.scheme);
    EXPECT_EQ(split->netloc, c.netloc);
    EXPECT_EQ(split->path, c.path);
    EXPECT_EQ(split->query, c.query);
    EXPECT_EQ(split->fragment, c.fragment);
  }
}

TEST(UrlSplit, RefusesBadNetlocsWithTheFirstFailingMessage) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"h://[::1/", "Invalid IPv6 URL"},
      {"h://u]@n/", "Invalid IPv6 URL"},
      {"h://x[::1]/", "Invalid IPv6 URL"},
      {"h://[::1]x:80/", "Invalid IPv6 URL"},
      {"h://[fe80::1%]/", "\"fe80::1%\" does not appear to be an IPv4 or IPv6 address"},
      {"h://[]/", "\"\" does not appear to be an IPv4 or IPv6 address"},
      {"h://[1.2.3.4]/", "An IPv4 address cannot be in brackets"},
      {"h://[v.x]/", "IPvFuture address is invalid"},
      {"h://[vg.x]/", "IPvFuture address is invalid"},
      {"h://[vA.]/", "IPvFuture address is invalid"},
      {"h://[VA.x]/", "\"VA.x\" does not appear to be an IPv4 or IPv6 address"},
      {"h://[a\"b\x01]/", "\"a\\\"b\\u{1}\" does not appear to be an IPv4 or IPv6 address"},
      {"h://[u]@example.com/", "\"example.com\" does not appear to be an IPv4 or IPv6 address"},
      {"h://a\xEF\xBC\x8F" "b/", "netloc 'a\xEF\xBC\x8F" "b' contains invalid characters under NFKC normalization"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    auto split = url_split(input);
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error(), message);
  }
}

TEST(UrlSplit, HostAndPortOfANetloc) {
  EXPECT_EQ(url_host_and_port("[::1]:8080"), std::make_pair(std::string("::1"), std::optional<std::string>("8080")));
  EXPECT_EQ(url_host_and_port("u:p@[::1]zz:9"), std::make_pair(std::string("::1"), std::optional<std::string>("9")));
  EXPECT_EQ(url_host_and_port("h:"), std::make_pair(std::string("h"), std::optional<std::string>()));
  EXPECT_EQ(url_hostname("u@Sub.Example.COM:1"), "sub.example.com");
  EXPECT_EQ(url_hostname("[FE80::A%Zone]"), "fe80::a%Zone");
  EXPECT_EQ(url_hostname(":80"), std::nullopt);
}

TEST(UrlSplit, SubscriptionAddressCheck) {
  EXPECT_EQ(validate_subscription_url("HTTPS://u:p@Sub.Example.com:8443/s?token=T"), "sub.example.com");
  EXPECT_EQ(validate_subscription_url("HtTp://a.b"), "a.b");
  for (std::string_view bad : {"ftp://a.b/", "mailto:x", "https://", "https://:80/", "https://[1.2.3.4]/", "a.b/c"}) {
    SCOPED_TRACE(bad);
    auto host = validate_subscription_url(bad);
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error(), kInvalidSubscriptionUrl);
  }
}

}  // namespace
}  // namespace tarvel::imports
