#include "desktop/checks/exit_verdict.h"

#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"

namespace tarvel::checks {
namespace {

struct Case {
  const char* answer;
  const char* expected;
  const char* verdict;  // the result's text, or the error text
};

TEST(JudgeExpectedExit, VerdictsAndErrors) {
  const Case cases[] = {
      {R"({"ip": "203.0.113.7", "request_ms": 120})", "203.0.113.7",
       R"({"connection": "ok", "ip": "203.0.113.7", "exit": "match", "detail": "出口与预期一致", "exit_request_ms": 120})"},
      {R"({"ip": "2001:DB8:0:0::1"})", "2001:db8::0:1",
       R"({"connection": "ok", "ip": "2001:db8::1", "exit": "match", "detail": "出口与预期一致", "exit_request_ms": null})"},
      {R"({"ip": "203.0.113.7"})", "203.0.113.8",
       R"({"connection": "ok", "ip": "203.0.113.7", "exit": "mismatch", "detail": "出口与预期不一致，请检查链路配置", "exit_request_ms": null})"},
      {R"({"ip": "2001:db8::7"})", "203.0.113.7",
       R"({"connection": "ok", "ip": "2001:db8::7", "exit": "mismatch", "detail": "出口与预期不一致，请检查链路配置", "exit_request_ms": null})"},
      {R"({"ip": "203.0.113.7", "request_ms": "slow"})", "",
       R"({"connection": "ok", "ip": "203.0.113.7", "exit": "unconfigured", "detail": "已取得出口，请设置预期 IP 以核验", "exit_request_ms": "slow"})"},
      {R"({"ip": "203.0.113"})", "", "'203.0.113' does not appear to be an IPv4 or IPv6 address"},
      {R"({"location": "x"})", "", "'' does not appear to be an IPv4 or IPv6 address"},
      {R"({"ip": "203.0.113.7"})", "203.0.113.7,203.0.113.8",
       "'203.0.113.7,203.0.113.8' does not appear to be an IPv4 or IPv6 address"},
  };
  for (const auto& c : cases) {
    auto judged = judge_expected_exit(json::parse_json_text(c.answer).value(), c.expected);
    std::string got = judged ? json::py_json_dumps(*judged, {}) : judged.error().message;
    EXPECT_EQ(got, c.verdict) << c.answer << " / " << c.expected;
  }
}

}  // namespace
}  // namespace tarvel::checks
