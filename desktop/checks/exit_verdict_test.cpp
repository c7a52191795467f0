/*
 * Checks judge_expected_exit in two ways. A table compares whole results and error texts, and a
 * larger set of fixed and generated addresses is compared with what Python's ipaddress prints for
 * the same input. The second test needs a Python interpreter that the helper can run.
 */
#include "desktop/checks/exit_verdict.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "common/crypto/test_support.h"
#include "common/json/py_text.h"
#include "common/json/reader.h"

namespace tarvel::checks {
namespace {

struct Case {
  const char* answer;
  const char* expected;
  const char* verdict;  // the result's text, or the error text
};

// Results are compared as complete JSON text, so member order and the null for an absent
// `request_ms` are checked along with the verdict.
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
    // Success and failure both come down to one string, so a case that should fail but succeeds
    // shows up as a difference in text.
    std::string got = judged ? json::py_json_dumps(*judged, {}) : judged.error().message;
    EXPECT_EQ(got, c.verdict) << c.answer << " / " << c.expected;
  }
}

// The measured address is written back as Python's ipaddress writes it, IPv4-mapped IPv6
// addresses included (in hex groups, where RFC 5952 would write them dotted).
TEST(JudgeExpectedExit, AddressTextIsPythons) {
  // The fixed seed lets a failing address turn up again on the next run.
  std::mt19937 rng(20261227);
  // About a quarter of the groups are forced to zero; otherwise zero runs, which "::" shortens,
  // would hardly occur.
  auto group = [&] { return rng() % 4 == 0 ? 0u : rng() % 0x10000; };
  std::vector<std::string> inputs = {"::ffff:1.2.3.4", "::FFFF:0.0.0.0", "0:0:0:0:0:ffff:c000:0201", "::ffff:0:1",
                                     "::1.2.3.4", "64:ff9b::1.2.3.4", "::ffff:203.0.113.7%eth0", "::"};
  // Four kinds in turn, 75 of each: mapped addresses in dotted and in hex form, plain IPv4, and
  // eight full groups. With the 8 fixed inputs that makes 308.
  for (int i = 0; i < 300; ++i) {
    std::string v4 = fmt::format("{}.{}.{}.{}", rng() % 256, rng() % 256, rng() % 256, rng() % 256);
    switch (i % 4) {
      case 0: inputs.push_back("::ffff:" + v4); break;
      case 1: inputs.push_back(fmt::format("0:0:0:0:0:ffff:{:x}:{:x}", group(), group())); break;
      case 2: inputs.push_back(v4); break;
      default: {
        std::string text = fmt::format("{:x}", group());
        for (int g = 1; g < 8; ++g) text += fmt::format(":{:x}", group());
        inputs.push_back(text);
      }
    }
  }
  std::string lines;
  // One address per line, so a single Python run answers them all and its output lines up with
  // `inputs` by index.
  for (const std::string& in : inputs) lines += in + "\n";
  auto expected = crypto::testing::split_lines(crypto::testing::run_python(
      "import ipaddress, sys\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    print(str(ipaddress.ip_address(line)))\n",
      lines));
  // Must stop the test on a difference, as the loop below indexes both lists together.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The same text serves as measured and expected address, so the verdict has to be "match",
    // zone included.
    auto judged = judge_expected_exit(json::Value(json::Object{{"ip", inputs[i]}}), inputs[i]);
    ASSERT_TRUE(judged) << inputs[i] << ": " << judged.error().message;
    EXPECT_EQ(judged->get("ip")->as_string(), expected[i]) << inputs[i];
    EXPECT_EQ(judged->get("exit")->as_string(), "match") << inputs[i];
  }
}

}  // namespace
}  // namespace tarvel::checks
