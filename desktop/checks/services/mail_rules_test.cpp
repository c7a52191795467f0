/*
 * Runs the mail rule check against a fake host and a temporary data folder, where the marker
 * file's write time is set by hand. Each test looks at the last announced time, which the check
 * moves, and at the alerts; the first also checks the status messages and recorded events. Times
 * are offsets from one fixed start, so nothing depends on the real clock.
 */
#include "desktop/checks/services/mail_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "common/crypto/test_support.h"
#include "common/json/reader.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::checks {
namespace {

// Answers from plain fields and counts how often the service is asked, so a test can prove that it
// was left alone.
class FakeHost final : public MailRuleHost {
 public:
  bool active = false;
  bool in_service = false;
  std::expected<json::Value, std::string> policy = json::Value(json::Object{});
  int asked = 0;
  std::vector<std::string> statuses, alerts;

  bool guard_active() override { return active; }
  bool core_in_service() override { return in_service; }
  std::expected<json::Value, std::string> service_policy() override {
    ++asked;
    return policy;
  }
  void set_status_message(std::string text) override { statuses.push_back(std::move(text)); }
  void show_alert(std::string_view text) override { alerts.emplace_back(text); }
};

constexpr std::int64_t kStart = 1'700'000'000'000;

class MailRulesTest : public ::testing::Test {
 protected:
  // Clears the recorded events, so those left by an earlier test are not counted.
  MailRulesTest() : data_(folder_.path()) { settings::replace_exception_events({}); }

  // The marker, last written at `ms` (with a sub-millisecond part that is cut off).
  void write_marker(std::int64_t ms) {
    auto folder = folder_.path() / "mail-verdicts";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "rule-request-failed") << "x";
    // The extra 600 microseconds must be cut off, not rounded up: a marker for kStart + 1,000 has
    // to read back as exactly that.
    auto at = std::chrono::sys_time<std::chrono::microseconds>(std::chrono::microseconds(ms * 1000 + 600));
    std::filesystem::last_write_time(folder / "rule-request-failed", std::chrono::file_clock::from_sys(at));
  }
  std::size_t events() {
    std::size_t n = 0;
    for (const auto& e : settings::exception_events()) {
      EXPECT_EQ(e.source, "check.mail_rules");
      EXPECT_EQ(e.reason, "rules_unavailable");
      // Adds up the counts, so an entry that stands for several events is not taken for one.
      n += e.count;
    }
    return n;
  }

  // Must stay above the data folder override, which is built from this folder's path; members are
  // built in the order they are declared.
  crypto::testing::TempDir folder_;
  settings::ScopedDataDirOverride data_;
  FakeHost host_;
  std::int64_t since_ = kStart;
};

TEST_F(MailRulesTest, ALocalMarkerAfterTheStartIsAnnouncedOnceAndAnOlderOneNever) {
  // With no marker file the local time is 0, which is older than the start.
  check_mail_rules(since_, host_);
  EXPECT_EQ(events(), 0u);
  write_marker(kStart - 60'000);
  check_mail_rules(since_, host_);
  EXPECT_TRUE(host_.alerts.empty());
  EXPECT_EQ(since_, kStart);

  write_marker(kStart + 60'000);
  // The first run announces and moves the time to the marker's; the other two find an equal time
  // and return early.
  for (int run = 0; run < 3; ++run) check_mail_rules(since_, host_);
  EXPECT_EQ(since_, kStart + 60'000);
  EXPECT_EQ(host_.statuses, std::vector<std::string>{std::string(kMailRulesFailed)});
  EXPECT_EQ(host_.alerts, std::vector<std::string>{std::string(kMailRulesFailed)});
  EXPECT_EQ(events(), 1u);
  EXPECT_EQ(host_.asked, 0) << "neither the guard nor a service core: the service is not asked";

  write_marker(kStart + 61'000);
  check_mail_rules(since_, host_);
  EXPECT_EQ(host_.alerts.size(), 2u) << "a newer failure is announced again";
}

TEST_F(MailRulesTest, TheServiceIsAskedOnlyWhileItsGuardOrCoreRunsAndOnlyAnIntegerCounts) {
  struct Case {
    bool active;
    bool in_service;
    const char* policy;  // nullptr: the call fails
    int asked;
    std::int64_t announced;  // the last announced time after the run
  };
  const std::string later = std::to_string(kStart + 5'000);
  const std::string with_later = R"({"mail_rule_error_at": )" + later + "}";
  // The first two rows show that either the guard or the service core is enough to ask. In the
  // third nothing is asked, though an answer is ready. In the rest the service is asked, but a
  // fraction, a string, a number too large for a signed 64-bit integer, a missing member and a
  // failed call all count as 0.
  const Case cases[] = {
      {true, false, with_later.c_str(), 1, kStart + 5'000},
      {false, true, with_later.c_str(), 1, kStart + 5'000},
      {false, false, with_later.c_str(), 0, kStart},
      {true, false, R"({"mail_rule_error_at": 1.7000000050e12})", 1, kStart},
      {true, false, R"({"mail_rule_error_at": "1700000005000"})", 1, kStart},
      {true, false, R"({"mail_rule_error_at": 18446744073709551615})", 1, kStart},
      {true, false, R"({})", 1, kStart},
      {true, false, nullptr, 1, kStart},
  };
  // This test writes no marker, so only the service's answer can move the time.
  for (const Case& c : cases) {
    FakeHost host;
    host.active = c.active;
    host.in_service = c.in_service;
    if (c.policy != nullptr) {
      host.policy = json::parse_json_text(c.policy).value();
    } else {
      host.policy = std::unexpected(std::string("服务未运行"));
    }
    std::int64_t since = kStart;
    check_mail_rules(since, host);
    EXPECT_EQ(host.asked, c.asked) << (c.policy ? c.policy : "failing");
    EXPECT_EQ(since, c.announced) << (c.policy ? c.policy : "failing");
    EXPECT_EQ(host.alerts.size(), c.announced > kStart ? 1u : 0u);
  }
}

TEST_F(MailRulesTest, TheLaterOfTheMarkerAndTheServiceTimeIsKept) {
  write_marker(kStart + 1'000);
  host_.active = true;
  host_.policy = json::parse_json_text(R"({"mail_rule_error_at": )" + std::to_string(kStart + 9'000) + "}").value();
  check_mail_rules(since_, host_);
  // The service's 9,000 beats the marker's 1,000, so one alert covers both failures.
  EXPECT_EQ(since_, kStart + 9'000);
  // With the service failing only the marker remains, and its 1,000 is below the 9,000 already
  // announced.
  host_.policy = std::unexpected(std::string("x"));
  check_mail_rules(since_, host_);
  EXPECT_EQ(host_.alerts.size(), 1u) << "the marker alone is older than what was announced";
  EXPECT_EQ(mail_rule_marker_ms(folder_.path()), kStart + 1'000);
  // A negative integer is passed on as it is; 0 stands only for a value that cannot be used.
  EXPECT_EQ(service_mail_rule_error_ms(json::parse_json_text(R"({"mail_rule_error_at": -5})").value()), -5);
}

}  // namespace
}  // namespace tarvel::checks
