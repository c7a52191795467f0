/*
 * Runs the lookup against a scripted transport, so no network is touched and requests, pauses and
 * their order can be checked. One table drives the retry rules by way of the "cn" page; a second
 * test covers the three sources, their referers and how address and location are read. Each test
 * installs its transport through `ScopedCheckTransport`, which has to outlive the lookups because
 * the lookup fetches the current transport itself.
 */
#include "desktop/checks/pages/split_exits.h"

#include <gtest/gtest.h>

#include "common/sys/outside_endpoints.h"
#include "desktop/checks/transport/scripted_transport.h"

namespace tarvel::checks {
namespace {

using testing::Answer;
using testing::reply;
using testing::ScriptedTransport;

// Read when a test runs: the endpoints are read once per process, after a test may have
// pointed them at a file of its own.
std::string cn() { return sys::check_host("split_cn"); }
std::string us() { return sys::check_host("split_us"); }

// Gives each entry its own paragraph, so that each comes back as a separate text line.
std::string page(const std::vector<std::string>& lines) {
  std::string out = "<html><body>";
  for (const auto& line : lines) out += "<p>" + line + "</p>\n";
  return out + "</body></html>";
}

// Each row fixes both the outcome and the exact sequence of events, so an extra request or a pause
// after a final failure is caught. The retry suffix must appear when both faults are passing ones
// and be absent when the second is a certificate failure. "reset twice" scripts a single answer
// that serves both attempts.
TEST(SplitExits, RetryTable) {
  const Answer timeout = std::unexpected(ProbeError::timeout());
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    bool retry;
    // Left unset, no route check is passed at all; otherwise the check returns this value.
    std::optional<bool> still_valid;
    std::expected<std::string, std::string> outcome;  // the ip found, or the failure
    std::vector<std::string> events;
  } cases[] = {
      {"503 twice", {reply(503, ""), reply(503, "")}, true, std::nullopt,
       std::unexpected(std::string("检测站点返回 HTTP 503（重试后仍失败）")), {"request", "sleep", "request"}},
      {"503 then a page", {reply(503, ""), reply(200, page({"从国内测试", "1.2.3.4", "Tokyo"}), 44)}, true, std::nullopt,
       "1.2.3.4", {"request", "sleep", "request"}},
      {"503 without retry", {reply(503, "")}, false, std::nullopt,
       std::unexpected(std::string("检测站点返回 HTTP 503")), {"request"}},
      {"404 is final", {reply(404, "")}, true, std::nullopt, std::unexpected(std::string("检测站点返回 HTTP 404")), {"request"}},
      {"route changed before the retry", {timeout}, true, false, std::unexpected(std::string("链路已切换或停止")),
       {"request", "sleep"}},
      {"time-out then a certificate failure",
       {timeout, Answer(std::unexpected(ProbeError{ProbeError::Kind::CertificateVerify, "x"}))}, true, true,
       std::unexpected(std::string("检测站点证书验证失败")), {"request", "sleep", "request"}},
      {"reset twice", {Answer(std::unexpected(ProbeError::reset("x")))}, true, std::nullopt,
       std::unexpected(std::string("连接中断（重试后仍失败）")), {"request", "sleep", "request"}},
      {"refused is final", {}, true, std::nullopt, std::unexpected(std::string("无法连接检测站点")), {"request"}},
      {"no domestic marker", {reply(200, page({"1.2.3.4"}))}, true, std::nullopt,
       std::unexpected(std::string("未取得国内检测结果")), {"request"}},
      {"addresses only after the foreign marker", {reply(200, page({"从国内测试", "x", "从国外测试", "5.6.7.8"}))}, true,
       std::nullopt, std::unexpected(std::string("检测站点未返回有效 IP")), {"request"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_shared<ScriptedTransport>();
    ScopedCheckTransport scoped(transport);
    transport->script(cn(), "/", c.answers);
    // Stays empty unless the row sets `still_valid`, which also proves that a retry works without
    // a check.
    std::function<bool()> check;
    if (c.still_valid) check = [v = *c.still_valid] { return v; };
    auto found = lookup_split_exits(ProxyEndpoint{"127.0.0.1", 9}, "cn", check, c.retry);
    if (c.outcome) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found->get("ip"), json::Value(*c.outcome));
      // The 44 ms belong to the second reply in the only successful row, so the time of the failed
      // first attempt must not be reported.
      EXPECT_EQ(*found->get("request_ms"), json::Value(44));
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.outcome.error());
    }
    std::vector<std::string> kinds;
    // Events begin with their kind, so the text is cut at the first space to leave out the rest.
    for (const auto& e : transport->events) kinds.push_back(e.substr(0, e.find(' ')));
    EXPECT_EQ(kinds, c.events);
    for (double s : transport->sleeps) EXPECT_EQ(s, 0.4);
  }
}

// The domestic page holds two addresses, and the one between the markers has to win.
TEST(SplitExits, PagesSourcesAndLocations) {
  auto transport = std::make_shared<ScriptedTransport>();
  ScopedCheckTransport scoped(transport);
  transport->script(cn(), "/", {reply(200, page({"标题", "从国内测试", "1.2.3.4", "Tokyo", "从国外测试", "5.6.7.8", "Paris"}))});
  auto found = lookup_split_exits(std::nullopt, "cn", {}, false);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found->get("ip"), json::Value("1.2.3.4"));
  EXPECT_EQ(*found->get("location"), json::Value("Tokyo"));
  // A lower bound in Unix seconds: it fails if the time is zero or counted from another epoch.
  EXPECT_GT(found->get("checked_at")->as_double(), 1.7e9);
  EXPECT_FALSE(transport->made.at(0).referer);
  EXPECT_EQ(transport->made.at(0).accept, "text/html");

  std::string long_line(100, 'x');
  // The first line contains an address plus a word and must be skipped, since a line has to be an
  // address as a whole. The next comes back in lower-case form, and its 100-character neighbour is
  // cut to 80.
  transport->script(us(), "/ip.php", {reply(200, page({"1.2.3.4 Tokyo", "2001:DB8::1", long_line}))});
  found = lookup_split_exits(std::nullopt, "us", {}, false);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found->get("ip"), json::Value("2001:db8::1"));
  EXPECT_EQ(*found->get("location"), json::Value(std::string(80, 'x')));
  EXPECT_EQ(transport->made.at(1).referer, "https://" + cn() + "/");

  // The line after the address is the page's own sentence, so the location has to stay empty.
  transport->script(sys::check_host("split_google"), "/ip.php", {reply(200, page({"8.8.8.8", "这是您的出口"}))});
  found = lookup_split_exits(std::nullopt, "google", {}, false);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found->get("location"), json::Value(""));

  // Source names are matched in exact case, so "CN" is as unknown as an empty name.
  for (const char* unknown : {"CN", "jp", ""}) {
    EXPECT_EQ(lookup_split_exits(std::nullopt, unknown, {}, true).error(), "未知检测来源");
  }
  // Three lookups with known sources made three requests, so the unknown ones sent none, even with
  // retry allowed.
  EXPECT_EQ(transport->requests.size(), 3u);
}

}  // namespace
}  // namespace tarvel::checks
