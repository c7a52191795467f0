/*
 * Runs the route check against scripted answers instead of the network and compares both sides of
 * it: the requests that went out and the report that came back. A test first scripts answers by
 * host and path, then calls the check, then reads the transport's record of requests. The scripts
 * must be in place before the call. The cases follow one address through the check, from the
 * fingerprint page into the fraud page's path and then into the comparison with the expected exit.
 */
#include "desktop/checks/pages/exit_fingerprint.h"

#include <gtest/gtest.h>

#include "common/sys/outside_endpoints.h"
#include "desktop/checks/transport/scripted_transport.h"

namespace tarvel::checks {
namespace {

using testing::Answer;
using testing::reply;
using testing::ScriptedTransport;

// The three names come from the same lookup that the page parser uses for `source`, so the
// expected requests follow a changed host without an edit here.
std::string page_host() { return sys::check_host("fingerprint"); }
std::string purity_host() { return sys::check_host("purity"); }
std::string fraud_host() { return sys::check_host("fraud_score"); }

// The tests need some endpoint to pass in; no expectation looks at its address or port.
const ProxyEndpoint kRoute{"127.0.0.1", 7890};

// The address stands in a plain cell without a data-ip attribute, so the parser falls back to the
// cell's text. There is no Link Type row, which leaves the link described by "MTU 1500" alone.
// Without the TCP part the OS and MTU rows go together with their heading, and a missing heading
// is what marks the tcp_os item incomplete.
std::string fingerprint_page(const std::string& ip, bool with_tcp = true) {
  std::string html = "<table><tr class=\"thead\"><td><h3>My IP Address</h3></td></tr><tr><td>IP Address</td><td>" + ip +
                     "</td></tr><tr class=\"thead\"><td><h3>IP Address Location</h3></td></tr>"
                     "<tr><td>Usage Type</td><td>Fixed Line ISP</td></tr>";
  if (with_tcp) {
    html += "<tr class=\"thead\"><td><h3>TCP/IP Fingerprint</h3></td></tr><tr><td>OS</td><td>Linux</td></tr>"
            "<tr><td>MTU</td><td>1500</td></tr>";
  }
  return html + "</table>";
}

// The score 5 differs on purpose from the purity answers' 10 and 90, so a summary that shows 5
// proves which service it was taken from.
const std::string kFraudPage = R"(<script>{"score":"5","risk":"low"}</script><table>)"
                               "<tr><th>Spamhaus</th><td>No</td></tr><tr><th>Anonymizing VPN</th><td>No</td></tr></table>";

// The member must be there and hold a string: `get` gives a null pointer for a missing key, and
// the result is dereferenced at once.
std::string text(const json::Value& v, const char* key) { return v.get(key)->as_string(); }

std::vector<std::string> item_keys(const json::Value& report) {
  std::vector<std::string> keys;
  for (const auto& item : report.get("items")->as_array()) keys.push_back(text(item, "key"));
  return keys;
}

// The transport is declared first because members are initialised in declaration order and
// `scoped` is built from it. A new Scripted for each run starts with an empty request record,
// which the exact comparisons of `requests` rely on.
struct Scripted {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  ScopedCheckTransport scoped{transport};
};

// The purity answer names no address, so the fraud path can only have come from the page's
// 203.0.113.7. An empty expected exit adds no exit_ip item, yet `via`, `expected` and `mismatch`
// are still written.
TEST(ExitFingerprint, ThreeBrowserRequestsMergedIntoOneReport) {
  Scripted run;
  run.transport->script(page_host(), "/ip", {reply(200, fingerprint_page("203.0.113.7"))});
  run.transport->script(purity_host(), "/v1/info", {reply(200, R"({"fraudScore":10,"isResidential":true})")});
  run.transport->script(fraud_host(), "/ip/203.0.113.7", {reply(200, kFraudPage)});
  auto report = check_exit_fingerprint(kRoute, "R1", "");
  ASSERT_TRUE(report.has_value()) << report.error();
  EXPECT_EQ(run.transport->requests, (std::vector<std::string>{page_host() + "/ip", purity_host() + "/v1/info",
                                                               fraud_host() + "/ip/203.0.113.7"}));
  // One row for each request, in the order asserted above, so index i pairs a request with its
  // limits.
  struct Expected {
    const char* accept;
    std::uint64_t max_bytes;
    double timeout;
  } expected[] = {{"text/html", 128000, 20.0}, {"application/json", 16000, 10.0}, {"text/html", 256000, 15.0}};
  for (std::size_t i = 0; i < 3; ++i) {
    const ProbeRequest& made = run.transport->made[i];
    EXPECT_EQ(made.method, "GET");
    EXPECT_EQ(made.accept, expected[i].accept);
    EXPECT_EQ(made.max_bytes, expected[i].max_bytes);
    EXPECT_EQ(made.timeout, expected[i].timeout);
    EXPECT_EQ(made.user_agent, std::string(kDesktopChromeUserAgent));
    EXPECT_FALSE(made.referer.has_value());
  }
  std::vector<std::string> keys;
  for (const auto& member : report->as_object()) keys.push_back(member.key);
  // Member order is part of the check. The second folding changes `verdict` in its old place
  // before `items`; purity, via, expected and mismatch follow the page's own members.
  EXPECT_EQ(keys, (std::vector<std::string>{"checked_at", "source", "ip", "country", "region", "city", "timezone", "isp",
                                            "organization", "network", "usage_type", "tcp", "verdict", "items", "summary",
                                            "purity", "via", "expected", "mismatch"}));
  EXPECT_EQ(item_keys(*report), (std::vector<std::string>{"tcp_os", "usage", "link", "purity", "nature", "blacklist"}));
  // The risk score shown is the fraud page's 5, while the purity service's 10 is kept as
  // `ippure_score` under `purity`.
  EXPECT_EQ(text(*report, "summary"), "TCP 指纹 Linux · Fixed Line ISP · MTU 1500 · 纯净度风险分 5");
  EXPECT_EQ(text(*report, "verdict"), "ok");
  EXPECT_EQ(*report->get("purity")->get("ippure_score"), json::Value(10));
  EXPECT_EQ(text(*report, "via"), "R1");
  EXPECT_EQ(text(*report, "expected"), "");
  EXPECT_EQ(*report->get("mismatch"), json::Value(false));
}

// Addresses are compared by value, not by spelling: 2001:db8::1 agrees with 2001:0db8:0:0::1. An
// IPv4-mapped address still differs from the plain IPv4 one. When either side is no address, the
// item is "unknown", `mismatch` stays false and the report keeps its "ok"; only a proven
// difference turns the report "bad".
TEST(ExitFingerprint, SeenAddressAgainstTheExpectedExit) {
  struct Case {
    std::string ip;
    std::string expected;
    std::string verdict;
    std::string detail;
    bool mismatch;
    std::string report_verdict;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7", "ok", "与链路预期出口 203.0.113.7 一致", false, "ok"},
      {"203.0.113.7", "203.0.113.8", "bad", "检测页看到 203.0.113.7，与链路预期出口 203.0.113.8 不一致，可能没有经过出口",
       true, "bad"},
      {"2001:db8::1", "2001:0db8:0:0::1", "ok", "与链路预期出口 2001:0db8:0:0::1 一致", false, "ok"},
      {"1.2.3.4", "::ffff:1.2.3.4", "bad", "检测页看到 1.2.3.4，与链路预期出口 ::ffff:1.2.3.4 不一致，可能没有经过出口",
       true, "bad"},
      {"203.0.113.7", "HK node", "unknown", "无法核对检测页看到的 IP 与链路预期出口 HK node", false, "ok"},
      {"", "203.0.113.7", "unknown", "无法核对检测页看到的 IP 与链路预期出口 203.0.113.7", false, "ok"},
  };
  for (const Case& c : cases) {
    Scripted run;
    run.transport->script(page_host(), "/ip", {reply(200, fingerprint_page(c.ip))});
    run.transport->script(purity_host(), "/v1/info", {reply(200, R"({"fraudScore":10})")});
    run.transport->script(fraud_host(), "/ip/" + c.ip, {reply(200, kFraudPage)});
    auto report = check_exit_fingerprint(kRoute, "R1", c.expected);
    ASSERT_TRUE(report.has_value());
    // The exit item is appended after the six others, so back() finds it.
    const json::Value& last = report->get("items")->as_array().back();
    EXPECT_EQ(last, json::Value(json::Object{{"key", "exit_ip"},
                                             {"label", "检测页看到的出口"},
                                             {"value", c.ip},
                                             {"verdict", c.verdict},
                                             {"detail", c.detail}}))
        << c.ip << " / " << c.expected;
    EXPECT_EQ(*report->get("mismatch"), json::Value(c.mismatch)) << c.ip << " / " << c.expected;
    EXPECT_EQ(text(*report, "verdict"), c.report_verdict) << c.ip << " / " << c.expected;
    // The expected exit is reported as it was given, without normalising its spelling.
    EXPECT_EQ(text(*report, "expected"), c.expected);
  }
}

// A refusal, a timeout and a redirect give the same message, since an answer other than 200 brings
// no page to read.
TEST(ExitFingerprint, UnreachableFingerprintPageStopsTheCheck) {
  const std::string failure = "无法经所选链路访问 " + page_host() + "，出口指纹未检测。";
  for (const Answer& answer : {Answer(reply(403, "denied")), Answer(std::unexpected(ProbeError::timeout())),
                               Answer(reply(302, ""))}) {
    Scripted run;
    run.transport->script(page_host(), "/ip", {answer});
    auto report = check_exit_fingerprint(kRoute, "R1", "203.0.113.8");
    ASSERT_FALSE(report.has_value());
    EXPECT_EQ(report.error(), failure);
    // One request in the record shows that the other two services are not asked once the page has
    // failed.
    EXPECT_EQ(run.transport->requests, std::vector<std::string>{page_host() + "/ip"});
  }
}

TEST(ExitFingerprint, FailuresOfTheOtherServicesReachTheItems) {
  struct Case {
    const char* name;
    std::string page_ip;
    std::vector<Answer> purity;
    std::vector<Answer> fraud;  // on /ip/ + fraud_ip
    std::string fraud_ip;       // empty: no fraud request
    std::string purity_detail;
    std::string blacklist_detail;
  } cases[] = {
      {"no address anywhere", "unknown", {Answer(std::unexpected(ProbeError::timeout()))}, {}, "",
       "不知道出口 IP，未查询；超时", "Scamalytics 未返回：不知道出口 IP，未查询"},
      {"the purity answer's address", "", {reply(200, R"({"ip":"198.51.100.9","isBroadcast":false})")},
       {reply(500, "")}, "198.51.100.9", "HTTP 500", "Scamalytics 未返回：HTTP 500"},
      {"an unreadable purity answer", "203.0.113.7", {reply(200, R"({"ip":"x"})")}, {}, "203.0.113.7",
       "连接失败；回答无法识别", "Scamalytics 未返回：连接失败"},
      {"purity answers 429", "203.0.113.7", {reply(429, "")}, {reply(200, "no score here")}, "203.0.113.7",
       "没有给出风险分，可能已达每日查询上限；HTTP 429", "Scamalytics 未返回：没有给出风险分，可能已达每日查询上限"},
  };
  for (const Case& c : cases) {
    Scripted run;
    run.transport->script(page_host(), "/ip", {reply(200, fingerprint_page(c.page_ip))});
    run.transport->script(purity_host(), "/v1/info", c.purity);
    // The third case scripts no fraud answer although a request is expected; the unscripted path
    // then reports a connection failure, as its details show.
    if (!c.fraud.empty()) run.transport->script(fraud_host(), "/ip/" + c.fraud_ip, c.fraud);
    auto report = collect_fingerprint_reports(kRoute);
    ASSERT_TRUE(report.has_value()) << c.name;
    std::vector<std::string> asked{page_host() + "/ip", purity_host() + "/v1/info"};
    if (!c.fraud_ip.empty()) asked.push_back(fraud_host() + "/ip/" + c.fraud_ip);
    EXPECT_EQ(run.transport->requests, asked) << c.name;
    const json::Array& items = report->get("items")->as_array();
    // Index 3 is purity and 5 is blacklist, in the item order pinned by the first test.
    EXPECT_EQ(text(items[3], "detail"), c.purity_detail) << c.name;
    EXPECT_EQ(text(items[5], "detail"), c.blacklist_detail) << c.name;
    EXPECT_EQ(text(*report, "summary"), "TCP 指纹 Linux · Fixed Line ISP · MTU 1500") << c.name;
    // `via` belongs to the comparison step, so a report that was only collected must not have it.
    EXPECT_EQ(report->get("via"), nullptr);
  }
}

// The incomplete tcp_os item holds the report at "unknown" even though the exit differs and
// `mismatch` is true. A caller that needs the mismatch must therefore read that member and not the
// verdict.
TEST(ExitFingerprint, PageWithoutTcpSectionStaysUnknown) {
  Scripted run;
  run.transport->script(page_host(), "/ip", {reply(200, fingerprint_page("203.0.113.7", false))});
  run.transport->script(purity_host(), "/v1/info", {reply(200, R"({"fraudScore":90})")});
  run.transport->script(fraud_host(), "/ip/203.0.113.7", {reply(200, kFraudPage)});
  auto report = check_exit_fingerprint(kRoute, "R1", "203.0.113.8");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(item_keys(*report).back(), "exit_ip");
  EXPECT_EQ(*report->get("mismatch"), json::Value(true));
  EXPECT_EQ(text(*report, "verdict"), "unknown");
  EXPECT_EQ(text(*report, "summary"), "Fixed Line ISP · 纯净度风险分 5");
}

}  // namespace
}  // namespace tarvel::checks
