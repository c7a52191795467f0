#include "desktop/checks/browser/report_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/json/py_text.h"
#include "common/sys/outside_endpoints.h"
#include "desktop/checks/browser_check_state.h"

namespace tarvel::checks {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse_json_text(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

std::string fmt_ip(int i) { return "9.9.9." + std::to_string(i); }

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

std::string with_hosts(std::string text) {
  for (const auto& [key, service] : {std::pair{"{v6a}", "echo_v6_a"}, {"{v6b}", "echo_v6_b"}, {"{v6c}", "echo_v6_c"}}) {
    const std::string host = sys::check_host(service);
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key)) {
      text.replace(at, std::string_view(key).size(), host);
    }
  }
  return text;
}

TEST(BrowserReportValues, PageClaimsAreBoundedAndCleaned) {
  struct Case {
    const char* name;
    const char* report;
    const char* claims;
  };
  const std::vector<Case> cases = {
      {"empty report: every member with its empty form",
       R"({})",
       R"({"ips": [], "ipv6": {"ip": ""}, "dns_ips": [], "dnscheck_ips": [],
           "webrtc": {"supported": true, "complete": false, "timed_out": false, "candidates": []}})"},
      {"ips: first six looked at, service cut to 40 characters, bad ones dropped",
       R"({"ips": [{"ip": " 1.1.1.1 ", "service": "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十XY"},
                   {"ip": "x", "service": "a"}, {"ip": "2.2.2.2"}, 5, {"ip": "2001:DB8::1", "service": 7},
                   {"ip": "3.3.3.3", "service": "six"}, {"ip": "4.4.4.4", "service": "seventh"}],
           "dns_ips": ["8.8.8.8", "10.0.0.1", "8.8.8.8"], "dnscheck_ips": "8.8.8.8", "extra": 1})",
       R"({"ips": [{"service": "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十", "ip": "1.1.1.1"},
                   {"service": "7", "ip": "2001:db8::1"}, {"service": "six", "ip": "3.3.3.3"}],
           "ipv6": {"ip": ""}, "dns_ips": ["8.8.8.8"], "dnscheck_ips": [],
           "webrtc": {"supported": true, "complete": false, "timed_out": false, "candidates": []}})"},
      {"ipv6 found: service only for echo services 2 and 3, attempts dropped",
       R"({"ipv6": {"ip": "2001:0DB8::0002", "service": "{v6b}", "attempts": [{"service": "{v6a}", "reason": "timeout"}]}})",
       R"({"ips": [], "ipv6": {"ip": "2001:db8::2", "service": "{v6b}"}, "dns_ips": [], "dnscheck_ips": [],
           "webrtc": {"supported": true, "complete": false, "timed_out": false, "candidates": []}})"},
      {"ipv6 found by echo service 1 names no service; IPv4 is no IPv6 result",
       R"({"ipv6": {"ip": "2001:db8::3", "service": "{v6a}"}, "ips": "1.1.1.1"})",
       R"({"ips": [], "ipv6": {"ip": "2001:db8::3"}, "dns_ips": [], "dnscheck_ips": [],
           "webrtc": {"supported": true, "complete": false, "timed_out": false, "candidates": []}})"},
      {"ipv6 missing: only known services with known reasons are kept",
       R"({"ipv6": {"ip": "1.2.3.4", "service": "{v6b}", "attempts": [
             {"service": "{v6a}", "reason": "timeout"}, {"service": "evil.example", "reason": "http"},
             {"service": "{v6c}", "reason": "other"}, {"service": "{v6c}", "reason": "network", "x": 1},
             "address", {"service": "{v6b}"}]}})",
       R"({"ips": [], "ipv6": {"ip": "", "attempts": [{"service": "{v6a}", "reason": "timeout"},
             {"service": "{v6c}", "reason": "network"}]}, "dns_ips": [], "dnscheck_ips": [],
           "webrtc": {"supported": true, "complete": false, "timed_out": false, "candidates": []}})"},
      {"webrtc complete only when every candidate is kept",
       R"({"webrtc": {"supported": 0, "complete": true, "timed_out": 1, "candidates": [
             {"address": "abcd.local", "type": "hostcandidate"}, {"address": "2001:DB8::9", "type": "srflx"},
             {"address": " 5.6.7.8 "}]}})",
       R"({"ips": [], "ipv6": {"ip": ""}, "dns_ips": [], "dnscheck_ips": [],
           "webrtc": {"supported": false, "complete": true, "timed_out": false, "candidates": [
             {"address": "abcd.local", "type": "hostcand"}, {"address": "2001:db8::9", "type": "srflx"},
             {"address": "5.6.7.8", "type": ""}]}})"},
      {"a dropped candidate spoils completeness; six characters are enough for a .local name",
       R"({"webrtc": {"complete": true, "timed_out": true, "candidates": [
             {"address": ".local"}, {"address": "local"}, {"address": "5.6.7.8"}]}})",
       R"({"ips": [], "ipv6": {"ip": ""}, "dns_ips": [], "dnscheck_ips": [],
           "webrtc": {"supported": true, "complete": false, "timed_out": true, "candidates": [
             {"address": ".local", "type": ""}, {"address": "5.6.7.8", "type": ""}]}})"},
      {"complete must be exactly true",
       R"({"webrtc": {"complete": 1, "candidates": [{"address": "5.6.7.8", "type": "host"}]}})",
       R"({"ips": [], "ipv6": {"ip": ""}, "dns_ips": [], "dnscheck_ips": [],
           "webrtc": {"supported": true, "complete": false, "timed_out": false, "candidates": [
             {"address": "5.6.7.8", "type": "host"}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::py_json_dumps(evaluate_webrtc_and_ipv6(parse(with_hosts(c.report))), json::PyJsonOptions{}),
              json::py_json_dumps(parse(with_hosts(c.claims)), json::PyJsonOptions{}));
  }
}

TEST(BrowserReportValues, OnlyTwentyFourCandidatesAreLookedAt) {
  json::Array candidates;
  for (int i = 0; i < 25; ++i) candidates.emplace_back(json::Object{{"address", fmt_ip(i)}, {"type", "host"}});
  json::Value report = json::Object{{"webrtc", json::Object{{"complete", true}, {"candidates", candidates}}}};
  json::Value claims = evaluate_webrtc_and_ipv6(report);
  const json::Value* webrtc = claims.get("webrtc");
  ASSERT_NE(webrtc, nullptr);
  EXPECT_EQ(webrtc->get("candidates")->as_array().size(), 24u);
  EXPECT_FALSE(webrtc->get("complete")->as_bool());
  candidates.pop_back();
  report = json::Object{{"webrtc", json::Object{{"complete", true}, {"candidates", candidates}}}};
  EXPECT_TRUE(evaluate_webrtc_and_ipv6(report).get("webrtc")->get("complete")->as_bool());
}

TEST(BrowserReportValues, ViewerAnswerFollowsReportThenOpeningRecord) {
  struct Case {
    const char* name;
    const char* report;   // nullptr: no stored report
    const char* opening;  // nullptr: no check opened
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"nothing opened", nullptr, nullptr, "null"},
      {"an empty stored report counts as none", "{}", nullptr, "null"},
      {"opened, no report yet", nullptr, R"({"opened_at": 5, "via": "R", "expected": "1.2.3.4"})",
       R"({"status": "waiting", "opened_at": 5, "via": "R", "expected": "1.2.3.4"})"},
      {"a status in the record keeps the first place", "{}", R"({"via": "R", "status": "x"})",
       R"({"status": "x", "via": "R"})"},
      {"a stored report wins", R"({"status": "done", "via": "R"})", R"({"via": "Q"})",
       R"({"status": "done", "via": "R"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json::Value> report;
    if (c.report != nullptr) report = parse(c.report);
    std::optional<json::Object> opening;
    if (c.opening != nullptr) opening = parse(c.opening).as_object();
    EXPECT_EQ(json::py_json_dumps(browser_report_or_waiting(report, opening), json::PyJsonOptions{}),
              json::py_json_dumps(parse(c.expected), json::PyJsonOptions{}));
  }
}

}  // namespace
}  // namespace tarvel::checks
