/*
 * Turns what a browser check gathered into one JSON report. build_leak_report runs the judges in a
 * fixed order (IP, IPv6, WebRTC, DNS), wraps each judgement through leak_section, and then reads
 * the verdicts back out of the finished sections to derive the overall verdict and the summary
 * sentence. The WebRTC section takes a detour: add_policy_advice edits it in place before it is
 * stored, and hands back a phrase that the summary reuses. No state is kept between calls; the
 * clock and, when no policy is passed in, read_webrtc_policy_owner() are read on each build.
 */
#include "desktop/checks/leak/leak_report.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "common/text/lines.h"
#include "desktop/checks/leak/report_texts.h"

namespace tarvel::checks {

namespace {

#ifdef _WIN32
constexpr std::string_view kWebRtcFixAdvice =
    "可在 Tarvel「出口检测」中补上当前用户缺失的策略，禁止 WebRTC 使用未经代理的 UDP。修复时会弹出 Windows 管理员授权，已打开的浏览器需重启后生效。";
#else
// Linux browsers read managed policies for the whole machine, written through the root helper.
constexpr std::string_view kWebRtcFixAdvice =
    "可在 Tarvel「出口检测」中为本机所有用户补上缺失的策略，禁止 WebRTC 使用未经代理的 UDP。修复时会请求系统管理员授权（pkexec），已打开的浏览器需重启后生效。";
#endif

bool present_truthy(const json::Value* value) { return value != nullptr && value->truthy(); }

using text::join;

// Keeps the order of the sections, so titles in the summary follow the order of building. A
// section whose verdict is absent or not a string is passed over.
std::vector<std::string> section_titles_with_verdict(const json::Array& sections, std::string_view word) {
  std::vector<std::string> titles;
  for (const json::Value& section : sections) {
    const json::Value* verdict = section.get("verdict");
    if (verdict == nullptr || !verdict->is_string() || verdict->as_string() != word) continue;
    titles.push_back(truthy_text(section.get("title")));
  }
  return titles;
}

// Carries over five fields of the judgement only. `groups` and `attribution_only` are dropped,
// which is why the DNS section is put together separately.
json::Value section_of(const std::string& key, const std::string& title, SectionJudgement judged) {
  return leak_section(key, title, std::move(judged.rows), judged.verdict, judged.summary, judged.fix);
}

// Amends a leaking or warning WebRTC section with advice on the browsers' policies; the
// head a restart is asked for, when the policies are already in place.
std::string add_policy_advice(json::Object& section, const json::Value& status) {
  std::string verdict = truthy_text(section.find("verdict"));
  std::string head;
  // The other verdicts (ok, unknown, timeout, skipped) keep the judge's own fix and get just the
  // `policy` entry.
  if (verdict == "leak" || verdict == "warn") {
    const json::Value* enabled = status.get("enabled");
    const json::Value* supported = status.get("supported");
    // Tested first, so a policy already in place outranks an error or missing support. Only a real
    // JSON true counts.
    if (enabled != nullptr && enabled->is_bool() && enabled->as_bool()) {
      head = verdict == "leak" ? "已写入 WebRTC 策略，但检测浏览器仍泄漏" : "已写入 WebRTC 策略，但检测浏览器仍向网页提供非预期地址";
      section.set("summary", json::Value(fmt::format("{} {}。", truthy_text(section.find("summary")), head)));
      section.set("fix", json::Value("浏览器可能尚未重启或未采用该策略。请完全退出并重新打开浏览器，在浏览器策略页核对 WebRTC 策略后复检。"));
    } else if (supported == nullptr || !supported->is_bool() || !supported->as_bool() || present_truthy(status.get("error"))) {
      // With support unconfirmed or an error reported, no repair is offered even if `missing`
      // names browsers.
      section.set("fix", json::Value("请检查浏览器的 WebRTC 策略或应用接管设置。"));
    } else {
      std::string fix;
      // Browsers set by another source and browsers lacking the policy can occur together, so
      // their texts are joined, external ones first.
      const json::Value* external = status.get("external");
      if (external != nullptr && external->is_array()) {
        for (const json::Value& item : external->as_array()) {
          fix += fmt::format("{} 已有其他来源设置的 WebRTC 策略（值「{}」），Tarvel 会保留该设置。", truthy_text(item.get("browser")),
                             truthy_text(item.get("value")));
        }
      }
      const json::Value* missing = status.get("missing");
      if (missing != nullptr && missing->is_array() && !missing->as_array().empty()) {
        fix += kWebRtcFixAdvice;
        // The button appears only for a non-empty `missing` list; policies from other sources
        // alone do not bring it up.
        section.push_back("action", json::Value(json::Object{{"label", "一键修复"}, {"action", "fix_webrtc"}}));
      } else {
        fix += "请在检测浏览器的策略页核对 WebRTC 设置。";
      }
      section.set("fix", json::Value(std::move(fix)));
    }
  }
  section.push_back("policy", status);
  return head;
}

double unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  double seconds = std::chrono::duration<double>(since).count();
  // A system clock set before the epoch gives a negative count, which is reported as 0.
  return seconds < 0 ? 0.0 : seconds;
}

}  // namespace

json::Value leak_section(const std::string& key, const std::string& title, json::Array rows, const std::string& verdict,
                         const std::string& summary, const std::string& fix) {
  return json::Value(json::Object{{"key", key},
                                  {"title", title},
                                  {"verdict", verdict},
                                  {"summary", summary},
                                  {"rows", std::move(rows)},
                                  {"fix", fix}});
}

json::Value build_leak_report(const json::Value& claims, const json::Value* real, const json::Value* expected,
                              const json::Array& records, const DetailsCache& cache, const std::string& dns_error,
                              const std::optional<std::string>& route_ipv6, const std::optional<json::Value>& policy) {
  bool real_known = present_truthy(real);
  json::Array sections;
  sections.push_back(section_of("ip", "网站看到的 IP", judge_ip_section(claims, real, expected, cache)));
  sections.push_back(section_of("ipv6", "IPv6", judge_ipv6_section(claims, real, expected, cache, route_ipv6)));
  json::Value webrtc = section_of("webrtc", "WebRTC", judge_webrtc_section(claims, real, expected, cache));
  // Has to run before the section is moved into `sections`, since it changes the summary and fix
  // in place.
  std::string head = add_policy_advice(webrtc.as_object(), policy ? *policy : read_webrtc_policy_owner());
  sections.push_back(std::move(webrtc));
  SectionJudgement dns = judge_dns_section(records, real, expected, dns_error);
  json::Value dns_section = leak_section("dns", "DNS", std::move(dns.rows), dns.verdict, dns.summary, dns.fix);
  if (dns.groups) dns_section.as_object().push_back("groups", json::Value(std::move(*dns.groups)));
  // Moving the groups out leaves the optional engaged, so it can still be tested here. The key is
  // left out rather than written as false.
  if (dns.groups && dns.attribution_only) dns_section.as_object().push_back("attribution_only", json::Value(true));
  sections.push_back(std::move(dns_section));

  auto leaks = section_titles_with_verdict(sections, "leak");
  auto warns = section_titles_with_verdict(sections, "warn");
  auto unknowns = section_titles_with_verdict(sections, "unknown");
  auto timeouts = section_titles_with_verdict(sections, "timeout");
  auto skipped = section_titles_with_verdict(sections, "skipped");
  // The worst verdict wins. A timeout counts as unknown, and skipped sections have no say: three
  // ok sections and a skipped one give ok.
  std::string verdict = !leaks.empty() ? "leak" : !warns.empty() ? "warn" : (!unknowns.empty() || !timeouts.empty()) ? "unknown" : "ok";

  std::vector<std::string> lines;
  if (!leaks.empty()) {
    // Without a known real network a DNS leak rests on attribution, so the whole line speaks of a
    // risk. The literal must match the DNS section's title.
    bool dns_leak = std::find(leaks.begin(), leaks.end(), "DNS") != leaks.end();
    lines.push_back(fmt::format("发现 {} 处{}：{}", leaks.size(), !real_known && dns_leak ? "泄漏风险" : "泄漏", join(leaks, "、")));
  }
  if (!warns.empty()) lines.push_back(fmt::format("{} 需要留意", join(warns, "、")));
  if (!head.empty()) lines.push_back(fmt::format("{}，请重启浏览器并核对策略是否生效", head));
  // Skipped sections do not prevent this line; with only IPv6 skipped the summary reads
  // "未发现泄漏，IPv6 已跳过".
  if (leaks.empty() && warns.empty() && unknowns.empty() && timeouts.empty()) lines.push_back("未发现泄漏");
  if (!unknowns.empty()) lines.push_back(join(unknowns, "、") + " 未能判定");
  if (!timeouts.empty()) lines.push_back(join(timeouts, "、") + " 检测超时");
  if (!skipped.empty()) lines.push_back(join(skipped, "、") + " 已跳过");

  json::Array leak_titles;
  for (const std::string& title : leaks) leak_titles.push_back(json::Value(title));
  json::Object report;
  report.push_back("checked_at", json::Value(unix_seconds_now()));
  report.push_back("verdict", json::Value(verdict));
  report.push_back("summary", json::Value(join(lines, "，")));
  report.push_back("leaks", json::Value(std::move(leak_titles)));
  // Absent networks become JSON null here and an empty string in the `_where` fields, so the set
  // of keys stays the same.
  report.push_back("exit", expected != nullptr ? *expected : json::Value());
  report.push_back("real", real != nullptr ? *real : json::Value());
  report.push_back("exit_where", json::Value(present_truthy(expected) ? format_ip_location(expected) : std::string()));
  report.push_back("real_where", json::Value(real_known ? format_ip_location(real) : std::string()));
  report.push_back("sections", json::Value(std::move(sections)));
  return json::Value(std::move(report));
}

}  // namespace tarvel::checks
