#include "testcore/delay.h"

#include <gtest/gtest.h>

namespace tarvel::testcore {
namespace {

TEST(Delay, ExpectedStatuses) {
  EXPECT_EQ(parse_expected_statuses(""), StatusRanges{});
  EXPECT_EQ(parse_expected_statuses("204"), (StatusRanges{{204, 204}}));
  EXPECT_EQ(parse_expected_statuses("200-299/301,302"), (StatusRanges{{200, 299}, {301, 301}, {302, 302}}));
  for (const char* bad : {"abc", "99", "300-200", "204/", "2040", "-"}) EXPECT_FALSE(parse_expected_statuses(bad)) << bad;
}

TEST(Delay, HttpUrls) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* path;
  } ok[] = {
      {"http://127.0.0.1:8080/generate_204", "127.0.0.1", 8080, "/generate_204"},
      {"HTTP://example.com", "example.com", 80, "/"},
      {"http://example.com?x=1", "example.com", 80, "/?x=1"},
      {"http://[::1]:81/a?b=c#frag", "::1", 81, "/a?b=c"},
  };
  for (const auto& c : ok) {
    auto u = parse_http_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
  }
  for (const char* bad : {"https://example.com/", "ftp://x/", "http://", "http://:80/", "http://h:0/", "http://h:x/",
                          "http://u@h/", "http://h/a b", "http://[::1/"}) {
    EXPECT_FALSE(parse_http_url(bad)) << bad;
  }
}

}  // namespace
}  // namespace tarvel::testcore
