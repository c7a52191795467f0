/*
 * Runs the exit-and-rating check end to end against a scripted transport, in a temporary data
 * folder. A test writes ipqs.json when it needs a key, scripts answers by host and path, and calls
 * run(). It then reads three things: the JSON report, the requests the transport recorded, and the
 * queued exception events. The fixture scripts a working trace answer in advance, so a test adds
 * only what differs. Events and requests pile up within a test, so the loops that judge single
 * cases clear them first.
 */
#include "desktop/checks/services/reputation.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/outside_endpoints.h"
#include "desktop/checks/transport/scripted_transport.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/store_test_support.h"

namespace tarvel::checks {
namespace {

using testing::reply;
using testing::ScriptedTransport;

// The rating paths scripted below contain this address, so a change here has to be made there too.
constexpr std::string_view kTrace = "ip=203.0.113.7\nloc=US\ncolo=LAX\n";
const ProxyEndpoint kProxy{"127.0.0.1", 7890};

json::Value parsed(std::string_view text) { return json::parse_json_text(text).value(); }

// A data folder and a signed-in user of the test's own, with the event queue emptied.
class ReputationTest : public ::testing::Test {
 protected:
  // The queue is emptied in the body, after all members are built, so the folder override is
  // already in place by then.
  ReputationTest() : data_(folder_.path()) { settings::replace_exception_events({}); }

  void write_key_file(std::string_view content) {
    std::ofstream(folder_.path() / "ipqs.json", std::ios::binary) << content;
  }
  // Even an empty key goes through protect_secret, because a bare text is refused: {"key":"plain"}
  // is among the bad files below.
  void store_key(std::string_view key) {
    write_key_file(json::py_json_dumps(json::Object{{"key", settings::protect_secret(json::Value(std::string(key))).value()}}, {}));
  }
  // Both overrides last for this call only, and transport_ is read each time, so a test may
  // replace the transport before running.
  std::expected<json::Value, settings::AppError> run(const std::string& expected = "") {
    settings::ScopedDataDirOverride here(folder_.path());
    ScopedCheckTransport scoped(transport_);
    return check_reputation(kProxy, "R1", expected);
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : settings::exception_events()) out.emplace_back(e.source, e.reason);
    return out;
  }
  std::string ipqs() { return sys::check_host("ipqs"); }

  settings::test::UserSession user_;
  crypto::testing::TempDir folder_;
  // Must stay below folder_, whose path it is built from; members are destroyed in reverse, so the
  // override ends before the folder does.
  settings::ScopedDataDirOverride data_;
  std::shared_ptr<ScriptedTransport> transport_ = [] {
    auto t = std::make_shared<ScriptedTransport>();
    // The 12 comes back as the report's `latency`.
    t->script(sys::check_host("cdn_trace"), "/cdn-cgi/trace", {reply(200, std::string(kTrace), 12)});
    return t;
  }();
};

TEST_F(ReputationTest, WithoutAKeyOnlyTheExitIsReportedAndTheServiceIsNotAsked) {
  // The first round has no key file, the second a protected empty key. The order matters, since
  // store_key leaves its file behind.
  for (bool empty_key : {false, true}) {
    if (empty_key) store_key("");
    auto report = run();
    ASSERT_TRUE(report) << report.error().message;
    json::Value without_time = *report;
    // The time differs from run to run, so its type is checked and the member removed before the
    // rest is compared whole.
    ASSERT_TRUE(without_time.as_object().find("checked_at")->is_double());
    without_time.as_object().erase("checked_at");
    EXPECT_EQ(without_time, parsed(R"({"ip":"203.0.113.7","loc":"US","colo":"LAX","latency":12,"configured":false,
        "note":"未配置 IPQS API Key，只显示出口 IP 与地区。","via":"R1","expected":"","mismatch":false})"));
    EXPECT_EQ(report->as_object().begin()->key, "checked_at");
  }
  // The requests were not cleared between the rounds, so this covers both.
  for (const auto& asked : transport_->requests) EXPECT_EQ(asked.find(ipqs()), std::string::npos) << asked;
  EXPECT_TRUE(events().empty());
}

TEST_F(ReputationTest, TheKeyAndAddressAreQuotedIntoThePathAndTheNineMembersCopied) {
  // Each awkward character has to be quoted: the slash becomes %2F, the plus %2B, the space %20
  // and é its two UTF-8 bytes, %C3%A9. A slash left as it is would add a path segment.
  store_key("a/b+c é");
  transport_->script(ipqs(), "/api/json/ip/a%2Fb%2Bc%20%C3%A9/203.0.113.7",
                     {reply(200, R"({"success":true,"fraud_score":85,"vpn":false,"extra":1})")});
  auto report = run();
  ASSERT_TRUE(report) << report.error().message;
  // The trace is asked first, because the rating path needs its address; the rating is therefore
  // the last request recorded.
  EXPECT_EQ(transport_->requests.back(), ipqs() + "/api/json/ip/a%2Fb%2Bc%20%C3%A9/203.0.113.7");
  const ProbeRequest& made = transport_->made.back();
  EXPECT_EQ(made.method, "GET");
  EXPECT_EQ(made.accept, "application/json");
  EXPECT_EQ(made.max_bytes, 128000u);
  EXPECT_EQ(made.timeout, 8.0);
  EXPECT_FALSE(made.user_agent.has_value());
  json::Value tail = *report;
  tail.as_object().erase("checked_at");
  // The scripted answer has two of the nine rating members; the other seven come out as null, and
  // `extra` is not carried over.
  EXPECT_EQ(tail, parsed(R"({"ip":"203.0.113.7","loc":"US","colo":"LAX","latency":12,"configured":true,"provider":"IPQS",
      "fraud_score":85,"proxy":null,"vpn":false,"tor":null,"ISP":null,"ASN":null,"organization":null,
      "connection_type":null,"country_code":null,"via":"R1","expected":"","mismatch":false})"));
  EXPECT_TRUE(events().empty());
}

TEST_F(ReputationTest, AnUnsuccessfulAnswerGivesTheFailureNoteAndOneEvent) {
  store_key("k");
  const std::string path = "/api/json/ip/k/203.0.113.7";
  // Status and body must both be good: 403 with a true `success` fails, and so does 200 with a
  // false one. The number 1 does not pass for true.
  const std::vector<testing::Answer> answers = {
      reply(200, R"({"success":false,"fraud_score":1})"), reply(403, R"({"success":true})"),
      std::unexpected(ProbeError::timeout()),             reply(200, "not json"),
      reply(200, R"([1])"),                               reply(200, R"({"success":1})"),
  };
  for (const auto& answer : answers) {
    settings::replace_exception_events({});
    transport_->script(ipqs(), path, {answer});
    auto report = run();
    ASSERT_TRUE(report) << report.error().message;
    // A failed rating does not fail the check, as the exit is known; `configured` turns false
    // although a key is stored.
    EXPECT_EQ(*report->get("configured"), json::Value(false));
    EXPECT_EQ(*report->get("note"), json::Value(std::string(kIpqsFailedNote)));
    EXPECT_EQ(report->get("provider"), nullptr);
    EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"check.ipqs", "check_failed"}}));
  }
}

TEST_F(ReputationTest, ABadKeyFileFailsTheCheckBeforeAnythingIsAsked) {
  const std::string credentials(settings::kCredentialsMessage);
  struct Case {
    std::string content;
    std::string code;
    std::string message;  // empty: any
  };
  // The first four contents are valid JSON without a key that opens, and give the credentials
  // refusal. The last two count as invalid JSON.
  const std::vector<Case> cases = {
      {R"({"key":123})", "action_refused", credentials},
      {R"({"key":"plain"})", "action_refused", credentials},
      {R"({})", "action_refused", credentials},
      {R"(["dpapi:v1:"])", "action_refused", credentials},
      {"{", "invalid_json", ""},
      // Larger than the bound: refused as not JSON, however it continues.
      {std::string(kIpqsFileLimit + 1, ' '), "invalid_json", ""},
  };
  for (const Case& c : cases) {
    write_key_file(c.content);
    transport_->requests.clear();
    auto report = run();
    ASSERT_FALSE(report) << c.content.substr(0, 20);
    EXPECT_EQ(settings::error_code_text(report.error().code), c.code) << c.content.substr(0, 20);
    if (!c.message.empty()) {
      EXPECT_EQ(report.error().message, c.message);
    }
    // Not even the trace went out, so the key file is read before the exit is looked up.
    EXPECT_TRUE(transport_->requests.empty());
  }
  // Just within the bound, it is read.
  std::string padded = R"({"key":")" + settings::protect_secret(json::Value("")).value() + R"("})";
  // JSON allows spaces after the value, so padding to exactly 1,048,576 bytes keeps the file
  // valid; one byte more was refused above.
  padded.resize(kIpqsFileLimit, ' ');
  write_key_file(padded);
  EXPECT_TRUE(run());
}

TEST_F(ReputationTest, MismatchComparesAddressesByFamilyAndBytes) {
  struct Case {
    const char* trace;
    const char* expected;
    bool mismatch;
  };
  // The two spellings of the IPv6 address are equal, which a text comparison would miss, while an
  // IPv4-mapped address differs from the plain one by family. An empty expectation turns the
  // comparison off; a text that is not an address, even through one leading space, counts as a
  // mismatch.
  const Case cases[] = {
      {"ip=203.0.113.7\n", "203.0.113.7", false},
      {"ip=198.51.100.2\n", "203.0.113.7", true},
      {"ip=198.51.100.2\n", "", false},
      {"ip=203.0.113.7\n", "not an address", true},
      {"ip=2001:db8::1\n", "2001:0db8:0:0::1", false},
      {"ip=203.0.113.7\n", "::ffff:203.0.113.7", true},
      {"ip=203.0.113.7\n", " 203.0.113.7", true},
  };
  for (const Case& c : cases) {
    settings::replace_exception_events({});
    transport_->script(sys::check_host("cdn_trace"), "/cdn-cgi/trace", {reply(200, c.trace)});
    auto report = run(c.expected);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report->get("mismatch"), json::Value(c.mismatch)) << c.trace << c.expected;
    EXPECT_EQ(*report->get("expected"), json::Value(std::string(c.expected)));
    // No key is stored in this test, so the rating adds no events and the count depends on the
    // mismatch alone.
    EXPECT_EQ(events().size(), c.mismatch ? 1u : 0u);
    if (c.mismatch) {
      EXPECT_EQ(events()[0], std::make_pair(std::string("check.reputation"), std::string("exit_mismatch")));
    }
  }
}

TEST_F(ReputationTest, NoExitFailsTheCheckEvenWithAKey) {
  store_key("k");
  // Nothing is scripted on the new transport, so no trace request can yield an exit address, and
  // the stored key has nothing to rate.
  transport_ = std::make_shared<ScriptedTransport>();
  auto report = run();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message, "无法取得出口 IP，请确认所选路径可以联网。");
  for (const auto& asked : transport_->requests) EXPECT_EQ(asked.find(ipqs()), std::string::npos) << asked;
}

}  // namespace
}  // namespace tarvel::checks
