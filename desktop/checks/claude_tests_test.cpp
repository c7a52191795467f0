/*
 * Tables of cases for the connection tests, the fuse record, the guard verdict and the client file
 * filters, plus a check of how long a verified exit is trusted. Time is passed in as plain numbers
 * or comes from a clock that stands still, so no test waits and the limits can be hit exactly.
 * Most tables sit right at a boundary, with a case on either side of it. SCOPED_TRACE names the
 * failing row, as the loops share one expectation.
 */
#include "desktop/checks/claude_tests.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "desktop/checks/claude_guard_usage.h"

namespace tarvel::checks {
namespace {

// Dereferences the result unchecked, so the cases have to be valid JSON.
json::Value parsed(std::string_view text) { return *json::parse_json_text(text); }

// Stands still at the instant of its creation; the test gives observations an age by placing them
// in the past.
struct SetClock : core::GuardClock {
  core::MonotonicTime at = std::chrono::steady_clock::now();
  core::MonotonicTime now() override { return at; }
};

// The stages share one state, so their order matters: the stop at the end is not undone.
TEST(RouteExitStatus, TrustsAVerificationFor90Seconds) {
  auto clock = std::make_shared<SetClock>();
  core::ExitMonitorState state;
  state.clock = clock;
  state.statuses = {{"ok", "出口正常"}, {"fresh", "出口正常"}, {"alarm", "报警：出口 IP 不符 · 1.2.3.4"}};
  auto ago = [&](double seconds) {
    // The cast to the clock's own duration is needed for the difference to be a time point of that
    // clock, not one counted in double.
    return clock->at - std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  };
  state.observations["ok"] = {ago(90), 0, std::nullopt};
  // Far beyond 90 s on purpose: the age must not touch a status that is already an alarm.
  state.observations["alarm"] = {ago(500), 0, std::nullopt};
  EXPECT_EQ(route_exit_status(state, "ok"), "出口正常") << "90 s still counts";
  EXPECT_EQ(route_exit_status(state, "fresh"), "出口正常") << "no verification instant";
  EXPECT_EQ(route_exit_status(state, "alarm"), "报警：出口 IP 不符 · 1.2.3.4");
  EXPECT_EQ(route_exit_status(state, "missing"), std::nullopt);
  state.observations["ok"] = {ago(90.5), 0, std::nullopt};
  EXPECT_EQ(route_exit_status(state, "ok"), "报警：出口无法核验");
  // "fresh" has no observation and passed above, so only the stop can have changed its answer.
  sync::stop_signal(state.stop);
  EXPECT_EQ(route_exit_status(state, "fresh"), "报警：出口无法核验") << "a stopped guard verifies nothing";
}

// Pins the order of the checks in is_wrong_chain, mostly by pairing conditions that pull in
// opposite directions.
TEST(ClaudeTests, WrongChain) {
  struct Case {
    const char* connection;
    bool wrong;
  };
  const std::set<std::string> foreign = {"tarvel-2"};
  // The second case has REJECT and a foreign listener together, and REJECT wins. In the fourth
  // DIRECT spoils a chain that has the outlet. "guard-in-tarvel-2" must act like "tarvel-2", while
  // "tarvel-3" is not in the foreign set and changes nothing. Metadata that is no object reads as
  // having no listener.
  const Case cases[] = {
      {R"({"chains": []})", false},
      {R"({"chains": ["REJECT", "tarvel-1-out"], "metadata": {"inboundName": "tarvel-2"}})", false},
      {R"({"chains": ["REJECT-DROP"]})", false},
      {R"({"chains": ["DIRECT", "tarvel-1-out"]})", true},
      {R"({"chains": ["tarvel-1-out"]})", false},
      {R"({"chains": ["node-a", "other"]})", true},
      {R"({"chains": ["tarvel-1-out"], "metadata": {"inboundName": "guard-in-tarvel-2"}})", true},
      {R"({"chains": ["tarvel-1-out"], "metadata": {"inboundName": "tarvel-2"}})", true},
      {R"({"chains": ["tarvel-1-out"], "metadata": {"inboundName": "tarvel-3"}})", false},
      {R"({"chains": ["tarvel-1-out"], "metadata": "not an object"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    json::Value connection = parsed(c.connection);
    EXPECT_EQ(is_wrong_chain(connection, connection.get("chains")->as_array(), "tarvel-1-out", foreign), c.wrong);
  }
  // The same connection was wrong in the table; only the empty set differs.
  json::Value foreign_inbound = parsed(R"({"chains": ["tarvel-1-out"], "metadata": {"inboundName": "tarvel-2"}})");
  EXPECT_FALSE(is_wrong_chain(foreign_inbound, foreign_inbound.get("chains")->as_array(), "tarvel-1-out", {}))
      << "no foreign names never make a connection wrong by themselves";
}

TEST(ClaudeTests, ClaudeConnection) {
  struct Case {
    const char* connection;
    bool claude;
  };
  // Lower-case, as RoutingRule requires; the hosts in the cases may be written in any case.
  const std::vector<RoutingRule> rules = {{"DOMAIN", "mine.example"}, {"DOMAIN-WILDCARD", "*.corp.example"}};
  // The first rows test case, trailing dots and the label boundary. "*.corp.example" stands for
  // exactly one label, so "a.corp.example" matches and "a.b.corp.example" does not. The rule rows
  // show that both spellings of the rule type are accepted, but "Claude" as the payload is not.
  // The last two have a host of the wrong type and a connection that is no object.
  const Case cases[] = {
      {R"({"metadata": {"host": "API.Anthropic.COM."}})", true},
      {R"({"metadata": {"host": "claude.ai"}})", true},
      {R"({"metadata": {"host": "notclaude.ai"}})", false},
      {R"({"metadata": {"host": "", "sniffHost": "x.claudeusercontent.com"}})", true},
      {R"({"metadata": {"host": "support.claude.com"}})", true},
      {R"({"metadata": {"host": "Mine.Example."}})", true},
      {R"({"metadata": {"host": "a.corp.example"}})", true},
      {R"({"metadata": {"host": "a.b.corp.example"}})", false},
      {R"({"metadata": {"host": "example.org"}, "rule": "TARVEL-VERDICT", "rulePayload": "claude"})", true},
      {R"({"rule": "TarvelVerdict", "rulePayload": "Claude"})", false},
      {R"j({"rule": "AND", "rulePayload": "((IN-NAME,tarvel-1),(TARVEL-VERDICT,claude))"})j", true},
      {R"j({"rule": "And", "rulePayload": "((IN-NAME,x),(TARVEL-VERDICT,claude))"})j", true},
      {R"j({"rule": "AND", "rulePayload": "((DOMAIN,x),(TARVEL-VERDICT,claude))"})j", false},
      {R"({"rule": "TARVEL-VERDICT"})", false},
      {R"({"metadata": {"host": 5}})", false},
      {R"([])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    EXPECT_EQ(is_claude_connection(rules, parsed(c.connection)), c.claude);
  }
  // Without the extra rules this host is unknown, so its match in the table came from them and not
  // from the catalog.
  EXPECT_FALSE(is_claude_connection({}, parsed(R"({"metadata": {"host": "mine.example"}})")));
}

TEST(ClaudeTests, AccountRulesComeFromTheCatalog) {
  // Compares content and order with the real catalog, so a change to Claude's account, login or
  // exact domains there has to be made here too.
  const std::vector<RoutingRule> expected = {{"DOMAIN-SUFFIX", "console.anthropic.com"},
                                             {"DOMAIN-SUFFIX", "support.anthropic.com"},
                                             {"DOMAIN-SUFFIX", "support.claude.com"}};
  EXPECT_EQ(claude_account_rules(), expected);
}

// Reduces an episode to its kind and whole seconds of length, leaving out the wall times.
std::string episode_text(const core::FuseEvent& event) {
  // std::visit needs an overload for each alternative, so a new kind of episode will not compile
  // until it is named here.
  struct Visitor {
    std::string operator()(const core::FuseNone&) const { return "none"; }
    std::string operator()(const core::FuseUnknown&) const { return "unknown"; }
    std::string operator()(const core::FuseStartup& s) const {
      return s.length ? fmt::format("startup ended {}", static_cast<int>(*s.length)) : "startup";
    }
    std::string operator()(const core::FuseActive&) const { return "active"; }
    std::string operator()(const core::FuseRecovered& r) const {
      return fmt::format("recovered {}", static_cast<int>(r.length));
    }
  };
  return std::visit(Visitor{}, event);
}

// Each case feeds a fresh record step by step, and only the final episode is compared.
TEST(FuseRecord, Episodes) {
  struct Case {
    std::vector<std::pair<std::uint8_t, double>> steps;  // kind, application seconds
    const char* episode;
  };
  // A gap of 25 s or 21 s breaks the sequence and gives "unknown", while steps of 5 s stay joined.
  // After an unconfirmed step a trip at once stays "unknown", but a clear observation in between
  // gives the next trip a known start, hence "active". In the last case the ended startup gives
  // way to a new episode, from 110 to 112.
  const Case cases[] = {
      {{{1, 100}, {1, 105}, {0, 110}}, "startup ended 10"},
      {{{1, 100}, {1, 105}}, "startup"},
      {{{0, 100}, {1, 105}, {0, 110}}, "recovered 5"},
      {{{0, 100}, {1, 105}}, "active"},
      {{{0, 100}, {1, 125}}, "unknown"},
      {{{1, 100}, {0, 121}}, "unknown"},
      {{{0, 100}, {0, 105}}, "none"},
      {{{2, 100}}, "unknown"},
      {{{2, 100}, {1, 101}}, "unknown"},
      {{{2, 100}, {0, 101}, {1, 110}}, "active"},
      {{{1, 100}, {0, 105}, {1, 110}, {0, 112}}, "recovered 2"},
  };
  for (const Case& c : cases) {
    ClaudeFuseRecord record;
    std::string trace;
    for (auto [kind, at] : c.steps) {
      // The offset keeps wall time far from application time, so mixing up the two would show.
      update_fuse_record(record, kind, at, 1.7e9 + at);
      trace += std::to_string(kind) + "@" + std::to_string(at) + " ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(episode_text(record.episode), c.episode);
  }
  ClaudeFuseRecord record;
  update_fuse_record(record, 2, 100, 0);
  // Clearing the instant is what keeps the next observation from being joined to this one.
  EXPECT_EQ(record.last_observed, std::nullopt);
  EXPECT_EQ(record.last_kind, 2);
  update_fuse_record(record, 0, 100, 1.7e9);
  update_fuse_record(record, 1, 103, 1.7e9 + 3);
  ASSERT_TRUE(std::holds_alternative<core::FuseActive>(record.episode));
  // The episode takes its start from the first tripped step, on both clocks: 3 s after the clear
  // one.
  EXPECT_EQ(std::get<core::FuseActive>(record.episode).started_at, 1.7e9 + 3);
  EXPECT_EQ(std::get<core::FuseActive>(record.episode).began, 103);
}

// A report counts up to an age of 120 s, inclusive, and not when it lies in the future: 1120 still
// gives "inactive", 1121 and 999 do not.
TEST(GuardVerdict, AgeAndServiceAction) {
  struct Case {
    const char* report;
    double now;
    const char* verdict;
  };
  // When the service is unavailable, only "install" and "start" mean the guard is inactive;
  // "retry" leaves it open. Otherwise `active` must be a real boolean and the time a number: 1 and
  // "1000" are both undecided.
  const Case cases[] = {
      {R"({"checked_at": 1000, "unavailable": true, "service_action": "install"})", 1010, "inactive"},
      {R"({"checked_at": 1000, "unavailable": true, "service_action": "start"})", 1010, "inactive"},
      {R"({"checked_at": 1000, "unavailable": true, "service_action": "retry"})", 1010, "undecided"},
      {R"({"checked_at": 1000, "unavailable": true, "service_action": "install"})", 1121, "undecided"},
      {R"({"checked_at": 1000, "unavailable": true, "service_action": "install"})", 1120, "inactive"},
      {R"({"checked_at": 1000, "unavailable": true, "service_action": "install"})", 999, "undecided"},
      {R"({"checked_at": 1000.5, "unavailable": false, "active": true})", 1001, "active"},
      {R"({"checked_at": 1000, "active": false})", 1001, "inactive"},
      {R"({"checked_at": 1000, "active": 1})", 1001, "undecided"},
      {R"({"checked_at": "1000", "active": true})", 1001, "undecided"},
      {R"([1000])", 1001, "undecided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(guard_verdict_name(guard_inactive_verdict(parsed(c.report), c.now)), c.verdict);
  }
  // No report at all is undecided as well, not inactive.
  EXPECT_EQ(guard_inactive_verdict(std::nullopt, 1), GuardVerdict::undecided);
}

// Excluded files are not taken for Claude clients. An installer is excluded too, but has to be
// recognised as one separately.
TEST(GuardUsage, ExcludedFiles) {
  struct Case {
    const char* path;
    bool excluded;
    bool installer;
  };
  // Windows and POSIX paths are both tried, whatever the platform of the build. "/x/tarvel-prob"
  // is one letter short and must not pass as the probe. The installer name matches in any case,
  // with or without the space, while plain "claude.exe" stays a client.
  const Case cases[] = {
      {"C:\\Program Files\\Tarvel\\Tarvel.exe", true, false},
      {"/opt/tarvel/Tarvel", true, false},
      {"/opt/tarvel/core/mihomo", true, false},
      {"/opt/tarvel/bin/tarvel-probe-linux-amd64", true, false},
      {"/x/tarvel-probe", true, false},
      {"/x/tarvel-prob", false, false},
      {"D:\\Downloads\\Claude Setup.exe", true, true},
      {"/tmp/CLAUDESETUP.EXE", true, true},
      {"/usr/lib/claude/claude.exe", false, false},
      {"/opt/tarvel/TarvelTunService", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(excluded_client_file(c.path), c.excluded);
    EXPECT_EQ(claude_installer_file(c.path), c.installer);
  }
}

}  // namespace
}  // namespace tarvel::checks
