/*
 * These tests pin which part of a route's observations client_exit_checks reports first, and the
 * exact wording the client check shows. The exit cases start from passing(), which holds for
 * claude with and without web mode, and with() replaces one observation to break or vary a single
 * part. The remaining tests call the smaller text and report rules directly. Messages are compared
 * in full, so changing a text in the judgement code means changing it here too.
 */
#include "desktop/clients/exit_judgement.h"

#include <gtest/gtest.h>

#include "common/json/py_text.h"
#include "common/json/reader.h"

namespace tarvel::clients {
namespace {

// A text that does not parse records a test failure but does not stop the test: the caller goes on
// with a null value.
json::Value parse(std::string_view text) {
  auto parsed = json::parse_json_text(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

// The clock handed to the checks, in seconds. The passing region expires at 2000 and so is still
// valid, while the expired case uses 999, one second too early.
constexpr double kNow = 1000;

// Observations of route R1 that pass for claude in every mode.
json::Value passing() {
  // The region has to agree with the rest: same route, generation 4 in both places, and the same
  // address as the ip part. The lower-case country, the "chrome" error and the empty "other" error
  // are deliberate, as the judgement must tolerate all three.
  return parse(R"({"via": "R1", "generation": 4, "ip": {"ip": "8.8.8.8", "mismatch": false},
    "platform": {"targets": [{"name": "Anthropic API", "result": "authentication_required"}]},
    "browser": {"report": {"status": "done", "verdict": "ok", "sections": []}},
    "region": {"route": "R1", "generation": 4, "expires_at": 2000, "exit_country": "us", "ip": "8.8.8.8",
               "errors": {"chrome": "x", "other": ""}},
    "guard": {"active": true}})");
}

// Takes the base by value, so each case alters its own copy. The value is JSON text, and "null"
// stores a null under the key instead of removing it.
json::Value with(json::Value base, std::string_view key, std::string_view value) {
  base.as_object().set(std::string(key), parse(value));
  return base;
}

TEST(ClientExitChecks, NamesTheFirstFailingPart) {
  // A warning confined to the dns section, with webrtc skipped. The same report is expected to
  // pass in web mode and to fail as "browser" on the desktop.
  const json::Value dns_warn = parse(R"({"report": {"status": "done", "verdict": "warn",
      "sections": [{"key": "dns", "verdict": "warn"}, {"key": "webrtc", "verdict": "skipped"}]}})");
  struct Case {
    std::string_view what;
    json::Value observations;
    bool web;
    std::string_view settings;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  using P = std::pair<std::string, std::string>;
  // Some expectations are easy to miss. A reachable ChatGPT does not make up for a missing
  // Anthropic API target. An empty browser summary still wins over the error text, giving an empty
  // message. A skipped region passes on the desktop, but in web mode its skip text becomes the
  // failure. A guard that is active yet carries an error counts as down.
  const Case cases[] = {
      {"all passes", passing(), true, "{}", std::nullopt},
      {"another route", with(passing(), "via", R"("R2")"), false, "{}", P{"exit", "检测链路或实测出口与预期不一致。"}},
      {"mismatch", with(passing(), "ip", R"({"ip": "8.8.8.8", "mismatch": true})"), false, "{}",
       P{"exit", "检测链路或实测出口与预期不一致。"}},
      {"only chatgpt", with(passing(), "platform", R"({"targets": [{"name": "ChatGPT", "result": "reachable"}]})"),
       false, "{}", P{"platform", "Anthropic API平台可用性检测未通过。"}},
      {"no platform", with(passing(), "platform", "null"), false, "{}", P{"platform", "Anthropic API平台可用性检测未通过。"}},
      {"dns warning in web", with(passing(), "browser", json::py_json_dumps(dns_warn, {})), true, "{}", std::nullopt},
      {"dns warning on the desktop", with(passing(), "browser", json::py_json_dumps(dns_warn, {})), false, "{}",
       P{"browser", "浏览器泄漏检测未通过。"}},
      {"browser summary", with(passing(), "browser", R"({"report": {"status": "done", "verdict": "leak", "summary": ""},
                                                         "error": "x"})"),
       false, "{}", P{"browser", ""}},
      {"browser error", with(passing(), "browser", R"({"error": "检测失败"})"), false, "{}", P{"browser", "检测失败"}},
      {"region expired", with(passing(), "region", R"({"route": "R1", "generation": 4, "expires_at": 999,
          "exit_country": "US", "ip": "8.8.8.8"})"), true, "{}",
       P{"region", "Chrome 地区未通过核验，请检查出口并修复地区。"}},
      {"region error entry", with(passing(), "region", R"({"route": "R1", "generation": 4, "expires_at": 2000,
          "exit_country": "US", "ip": "8.8.8.8", "errors": {"exit": "失败"}, "error": "地区失败"})"), true, "{}",
       P{"region", "地区失败"}},
      {"region other address", with(passing(), "region", R"({"route": "R1", "generation": 4, "expires_at": 2000,
          "exit_country": "US", "ip": "1.1.1.1"})"), true, "{}", P{"region", "Chrome 地区未通过核验，请检查出口并修复地区。"}},
      {"skipped region on the desktop", with(passing(), "region", R"({"skipped": "跟随总览"})"), false, "{}", std::nullopt},
      {"skipped region in web", with(passing(), "region", R"({"skipped": "跟随总览"})"), true, "{}",
       P{"region", "跟随总览"}},
      {"guard down", with(passing(), "guard", R"({"active": true, "error": "x"})"), false,
       R"({"system_guard_enabled": true})", P{"guard", "自动熔断已配置，但未确认正常运行。"}},
      {"guard not asked", with(passing(), "guard", "null"), false, R"({"system_guard_enabled": 1})", std::nullopt},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the case name is printed to tell which row
  // failed.
  for (const Case& c : cases) {
    EXPECT_EQ(client_exit_checks(c.observations, "R1", parse(c.settings), "claude", c.web, nullptr, kNow), c.expected)
        << c.what;
  }
  // The client check's own service result stands in for the observed target.
  const json::Value service = parse(R"({"name": "ChatGPT", "result": "timeout"})");
  auto failing = client_exit_checks(passing(), "R1", json::Value(json::Object{}), "chatgpt", false, &service, kNow);
  EXPECT_EQ(failing, (std::pair<std::string, std::string>{"platform", "ChatGPT平台可用性检测未通过。"}));
}

TEST(PlatformTexts, AdviceNotesAndGuardWords) {
  EXPECT_EQ(platform_failure_advice(nullptr).message, "未取得可用响应。");
  const json::Value limited("rate_limited");
  EXPECT_EQ(platform_failure_advice(&limited).advice, "等待服务商的限流时间结束后重试。");

  // For claude, Anthropic API is left out as the client's own target and Gemini because it is
  // reachable. The entry without a name stays in with an empty name and the default message, which
  // explains the space after the second separator.
  const json::Value platform = parse(R"({"targets": [{"name": "Anthropic API", "result": "failed"},
      {"name": "ChatGPT", "result": "failed"}, {"name": "Antigravity", "result": "rate_limited"},
      {"name": "Gemini", "result": "reachable"}, {"result": "odd"}]})");
  EXPECT_EQ(other_platforms_note(platform, "claude", "Claude"),
            "ChatGPT 连接失败；Antigravity 请求受限； 未取得可用响应；不影响启动 Claude。");
  EXPECT_EQ(other_platforms_note(parse(R"({"targets": [{"name": "ChatGPT", "result": "reachable"}]})"), "claude", "Claude"),
            std::nullopt);

  // The guard's own fuse text is shown for REJECT once it says the fuse has blown; a pending state
  // gives the general blocking sentence instead. With a node selected, only a route other than the
  // guard's R1 produces a text.
  ClaudeGuard guard{"R1", parse(R"({"fuse": "熔断状态待核对"})")};
  EXPECT_EQ(claude_guard_policy_text(guard, std::nullopt, "R1"), "暂时无法确认 Claude 出口保护策略。");
  EXPECT_EQ(claude_guard_policy_text(guard, "REJECT", "R1"), "Claude 出口保护当前阻止连接。");
  guard.last_report = parse(R"({"fuse": "已熔断 · 出口待核验"})");
  EXPECT_EQ(claude_guard_policy_text(guard, "REJECT", "R1"), "已熔断 · 出口待核验");
  EXPECT_EQ(claude_guard_policy_text(guard, "node", "R1"), std::nullopt);
  EXPECT_EQ(claude_guard_policy_text(guard, "node", "R2"), "Claude 出口保护当前使用「R1」。");

  EXPECT_EQ(fuse_text_unless_released("已放行"), std::nullopt);
  EXPECT_EQ(fuse_text_unless_released("已熔断 · 出口待核验"), "已熔断 · 出口待核验");
  EXPECT_EQ(public_ip_text("10.0.0.1"), std::unexpected(std::string("未返回有效公网 IP")));
  EXPECT_EQ(public_ip_text("8.8.8.8"), "8.8.8.8");
}

TEST(BrowserReportRules, DnsWarningsAndUnknownOwners) {
  struct Case {
    std::string_view report;
    bool warning_only;
    bool unknown_acceptable;
  };
  // An extra section without a verdict spoils the warning rule, and so does a report still
  // running. The unknown rule wants at least one "ok" row beside the unknown ones: rows that are
  // all unknown fail, and so does a "leak" row next to an "ok" one.
  const Case cases[] = {
      {R"({"status": "done", "verdict": "warn", "sections": [{"key": "dns", "verdict": "warn"}]})", true, false},
      {R"({"status": "done", "verdict": "warn", "sections": [{"key": "dns", "verdict": "warn"}, {"key": "ipv6"}]})",
       false, false},
      {R"({"status": "running", "verdict": "warn", "sections": [{"key": "dns", "verdict": "warn"}]})", false, false},
      {R"({"status": "done", "verdict": "unknown", "sections": [{"key": "dns", "verdict": "unknown",
          "rows": [{"verdict": "ok"}, {"verdict": "unknown"}]}, {"key": "webrtc", "verdict": "ok"}]})", false, true},
      {R"({"status": "done", "verdict": "unknown", "sections": [{"key": "dns", "verdict": "unknown",
          "rows": [{"verdict": "unknown"}]}]})", false, false},
      {R"({"status": "done", "verdict": "unknown", "sections": [{"key": "dns", "verdict": "unknown",
          "rows": [{"verdict": "ok"}, {"verdict": "leak"}]}]})", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dns_warning_only(parse(c.report)), c.warning_only) << c.report;
    EXPECT_EQ(dns_unknown_acceptable(parse(c.report)), c.unknown_acceptable) << c.report;
  }
}

}  // namespace
}  // namespace tarvel::clients
