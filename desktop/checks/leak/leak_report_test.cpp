/*
 * Pins down the judges and the report built on them, down to the exact Chinese wording and the
 * order of JSON keys. The LeakJudgements tests feed small JSON texts to one judge at a time,
 * mostly from tables in which neighbouring rows differ in one input, so that a changed verdict
 * points at one rule. The LeakReport tests then run build_leak_report as a whole and look at the
 * overall verdict, the summary and the WebRTC advice. They pass a policy each time, which keeps
 * the browser settings of the machine running the tests out of the results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/reader.h"
#include "common/text/py_str.h"
#include "desktop/checks/leak/leak_judgements.h"
#include "desktop/checks/leak/leak_report.h"

namespace tarvel::checks {
namespace {

// Text that does not parse records a failure but does not stop the test; the caller goes on with
// JSON null.
json::Value j(std::string_view text) {
  auto parsed = json::parse_json_text(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

// Turns the word "null" in a table into an absent network. The pointer refers to the argument, so
// callers keep the value in a named variable for as long as the pointer is used.
const json::Value* opt(const json::Value& v) { return v.is_null() ? nullptr : &v; }

// Supported, not enabled and nothing missing: this state adds no phrase to the report's summary,
// so the summaries expected below come from the sections alone.
const json::Value kPolicyOff = j(R"({"supported": true, "enabled": false, "browsers": [], "missing": [], "external": []})");

TEST(LeakJudgements, ExitMatchRules) {
  struct Case {
    const char* observed;
    const char* real;
    const char* expected;
    const char* verdict;
    const char* label;
  } cases[] = {
      // Nothing to compare with: even the real network's own address is not judged.
      {R"({"ip": "1.1.1.1"})", R"({"ip": "1.1.1.1"})", "null", "unknown", "缺少出口对照"},
      {R"({"ip": "1.1.1.1"})", "null", R"({"country": "US"})", "unknown", "缺少出口对照"},
      // The expected address wins over the real network having it too.
      {R"({"ip": "2.2.2.2"})", R"({"ip": "2.2.2.2"})", R"({"ip": "2.2.2.2"})", "ok", "预期出口"},
      {R"({"ip": "1.1.1.1"})", R"({"ip": "1.1.1.1", "asn": "AS1"})", R"({"ip": "2.2.2.2", "asn": "AS2"})", "leak", "真实网络"},
      {R"({"ip": "1.1.1.9", "asn": "AS1"})", R"({"ip": "1.1.1.1", "asn": "AS1"})", R"({"ip": "2.2.2.2", "asn": "AS2"})", "leak", "真实网络"},
      // Real network and exit share an AS: never a leak.
      {R"({"ip": "1.1.1.1", "asn": "AS2"})", R"({"ip": "1.1.1.1", "asn": "AS2"})", R"({"ip": "2.2.2.2", "asn": "AS2"})", "ok", "出口同一网络"},
      {R"({"ip": "1.1.1.1"})", R"({"ip": "1.1.1.1", "asn": "AS2"})", R"({"ip": "2.2.2.2", "asn": "AS2"})", "warn", "非预期出口"},
      {R"({"ip": "3.3.3.3", "asn": "AS2"})", "null", R"({"ip": "2.2.2.2", "asn": "AS2"})", "ok", "出口同一网络"},
      {R"({"ip": "3.3.3.3"})", "null", R"({"ip": "2.2.2.2"})", "warn", "非预期出口"},
  };
  for (const Case& c : cases) {
    json::Value observed = j(c.observed), real = j(c.real), expected = j(c.expected);
    Judgement got = classify_exit_match(observed, opt(real), opt(expected));
    EXPECT_EQ(got.verdict, c.verdict) << c.observed << " " << c.real << " " << c.expected;
    EXPECT_EQ(got.label, c.label) << c.observed << " " << c.real << " " << c.expected;
  }
}

TEST(LeakJudgements, SameNetworkAndPlaces) {
  // `by_ip` has no AS and can match `a` by address alone, while `by_asn` can match only by AS9.
  // `other` has neither in common with `a`, and `number_ip` holds a number where an address text
  // belongs.
  json::Value a = j(R"({"ip": "1.1.1.1", "asn": "AS9"})"), by_ip = j(R"({"ip": "1.1.1.1"})"), by_asn = j(R"({"ip": "5.5.5.5", "asn": "AS9"})");
  json::Value number_ip = j(R"({"ip": 1})"), other = j(R"({"ip": "5.5.5.5", "asn": "AS8"})"), no_object = j("[1]");
  EXPECT_TRUE(same_network(&a, &by_ip));
  EXPECT_TRUE(same_network(&a, &by_asn));  // a differing address does not end the test
  EXPECT_FALSE(same_network(&a, &other));
  EXPECT_FALSE(same_network(&a, &number_ip));
  EXPECT_FALSE(same_network(&no_object, &a));
  EXPECT_FALSE(same_network(nullptr, &a));

  // Empty parts are left out together with their separator, and a country code without a known
  // name is shown in capitals. When nothing remains, or the value is no object, the text for an
  // unknown network is used.
  struct Place {
    const char* description;
    const char* where;
  } places[] = {
      {R"({"country": "US", "org": "X"})", "美国 · X"},
      {R"({"country": "zz", "city": "Town", "org": ""})", "ZZ · Town"},
      {"{}", "未知网络"},
      {"true", "未知网络"},
      {"null", "未知网络"},
      // Lists and objects read as json.dumps writes them; codes are upper-cased in full.
      {R"({"country": "us", "city": {"name": "東京"}, "org": ["é"]})", R"(美国 · {"name": "\u6771\u4eac"} · ["\u00e9"])"},
      {R"({"country": "ß", "city": 7, "org": true})", "SS · 7 · True"},
  };
  for (const Place& p : places) {
    json::Value d = j(p.description);
    // "null" arrives as a null pointer, "true" as a value that is not an object; both must give
    // the same text.
    EXPECT_EQ(format_ip_location(opt(d)), p.where) << p.description;
  }
}

// Shared by the IPv6 and WebRTC tables; the WebRTC loop does not read `route_ipv6`. A null label
// is a check of its own: the section must then have no rows at all.
struct SectionCase {
  const char* name;
  const char* claims;
  const char* route_ipv6;  // nullptr: absent
  const char* verdict;
  const char* summary;
  const char* label;  // of the first row, or nullptr for none
};

TEST(LeakJudgements, Ipv6AndWebRtcSections) {
  const json::Value expected = j(R"({"ip": "2.2.2.2", "asn": "AS2", "country": "US"})");
  const json::Value real = j(R"({"ip": "1.1.1.1", "asn": "AS1", "country": "CN"})");
  DetailsCache cache;
  // The claims carry only an address; this entry supplies its AS. 2001:db8::5 is tied to the real
  // network through AS1, although the real network is given with an IPv4 address.
  cache["2001:db8::5"] = j(R"({"ip": "2001:db8::5", "asn": "AS1", "country": "CN", "org": "Home"})");
  // 2001:db8::9 is observed in four of these rows, and only the route address changes: equal gives
  // ok, different gives warn, empty gives unknown, and absent falls back to comparing with the
  // expected exit. The real network row shows that a leak is reported even when a route address is
  // there to compare with. In the first row only the attempt with the reason "timeout" reaches the
  // summary; the one with "odd" is left out.
  SectionCase ipv6[] = {
      {"skipped with attempts", R"({"ipv6": {"attempts": [{"service": "S", "reason": "timeout"}, {"service": "T", "reason": "odd"}]}})",
       nullptr, "skipped", "未测到 IPv6 地址，已跳过此项。当前网络可能不支持 IPv6，或检测站暂时不可达，无法判定是否泄漏。 S：请求超时。", nullptr},
      {"same as the route", R"({"ipv6": {"ip": "2001:db8::9", "service": "e"}})", "2001:db8::9", "ok",
       "浏览器和链路端口测得相同的 IPv6 出口 2001:db8::9。", "链路 IPv6 出口"},
      {"differs from the route", R"({"ipv6": {"ip": "2001:db8::9"}})", "2001:db8::7", "warn",
       "浏览器测得 2001:db8::9，链路端口测得 2001:db8::7。", "与链路 IPv6 出口不同"},
      {"route asked, no answer", R"({"ipv6": {"ip": "2001:db8::9"}})", "", "unknown",
       "浏览器测得 2001:db8::9，未取得链路的 IPv6 对照地址。", "未取得链路 IPv6 对照"},
      {"real network", R"({"ipv6": {"ip": "2001:db8::5"}})", "2001:db8::9", "leak",
       "浏览器经 IPv6 访问外网，暴露 2001:db8::5（中国 · Home）。", "真实网络"},
      {"route not asked", R"({"ipv6": {"ip": "2001:db8::9"}})", nullptr, "warn", "浏览器经 IPv6 访问外网，出口 2001:db8::9 与预期不同。",
       "非预期出口"},
  };
  for (const SectionCase& c : ipv6) {
    // An empty string becomes an engaged optional, which the judge must tell apart from nullopt:
    // the first means the route was asked without an answer, the second that it was not asked.
    auto route = c.route_ipv6 ? std::optional<std::string>(c.route_ipv6) : std::nullopt;
    SectionJudgement got = judge_ipv6_section(j(c.claims), &real, &expected, cache, route);
    EXPECT_EQ(got.verdict, c.verdict) << c.name;
    EXPECT_EQ(got.summary, c.summary) << c.name;
    if (c.label) {
      // Must be an ASSERT, because the next line indexes the first row.
      ASSERT_EQ(got.rows.size(), 1u) << c.name;
      EXPECT_EQ(*got.rows[0].get("label"), json::Value(c.label)) << c.name;
    } else {
      EXPECT_TRUE(got.rows.empty()) << c.name;
    }
  }

  // Gives a public address the AS of the real network, so that the WebRTC rows below can produce a
  // leak without repeating the real address 1.1.1.1.
  cache["8.8.8.8"] = j(R"({"ip": "8.8.8.8", "asn": "AS1", "country": "CN", "org": "Home"})");
  // The verdict and the rows are separate results. After a timeout the candidate gathered so far
  // is still listed with its own label, although the section as a whole is not judged by it.
  // Without WebRTC support the candidates are ignored altogether, even one that would otherwise be
  // a leak. An empty list is ok only when collection is marked complete; without that mark the
  // same list is unknown.
  SectionCase webrtc[] = {
      {"local only", R"({"webrtc": {"complete": true, "candidates": [{"address": "192.168.1.5"}, {"address": "abc.local"}]}})", nullptr,
       "warn", "网页可通过 WebRTC 取得局域网 IP，可用于识别设备。", "局域网 IP"},
      {"real address", R"({"webrtc": {"complete": true, "candidates": [{"address": "8.8.8.8", "type": "srflx"}]}})", nullptr, "leak",
       "网页可通过 WebRTC 取得你的真实 IP 8.8.8.8（中国 · Home）。", "真实网络"},
      {"shared space is judged like a public address", R"({"webrtc": {"complete": true, "candidates": [{"address": "100.64.0.1"}]}})",
       nullptr, "warn", "WebRTC 暴露的地址与预期出口不同。", "非预期出口"},
      {"no address text is judged too", R"({"webrtc": {"complete": true, "candidates": [{"address": "not-an-ip"}]}})", nullptr, "warn",
       "WebRTC 暴露的地址与预期出口不同。", "非预期出口"},
      {"nothing offered", R"({"webrtc": {"complete": true, "candidates": []}})", nullptr, "ok", "收集完成，浏览器没有向网页提供 IP 地址。",
       nullptr},
      {"incomplete", R"({"webrtc": {"candidates": []}})", nullptr, "unknown", "候选地址收集结果不完整，无法判断是否泄漏。", nullptr},
      {"timed out", R"({"webrtc": {"timed_out": true, "candidates": [{"address": "2.2.2.2"}]}})", nullptr, "timeout",
       "候选地址收集超时，请重新检测。", "预期出口"},
      {"not supported", R"({"webrtc": {"supported": false, "candidates": [{"address": "8.8.8.8"}]}})", nullptr, "skipped",
       "浏览器未提供 WebRTC，已跳过候选地址检测。", nullptr},
  };
  for (const SectionCase& c : webrtc) {
    SectionJudgement got = judge_webrtc_section(j(c.claims), &real, &expected, cache);
    EXPECT_EQ(got.verdict, c.verdict) << c.name;
    EXPECT_EQ(got.summary, c.summary) << c.name;
    if (c.label) {
      // At least one row rather than exactly one, since the first case offers two candidates.
      ASSERT_FALSE(got.rows.empty()) << c.name;
      EXPECT_EQ(*got.rows[0].get("label"), json::Value(c.label)) << c.name;
    } else {
      EXPECT_TRUE(got.rows.empty()) << c.name;
    }
  }
}

json::Value resolver(const char* ip, const char* country, const char* asn, const char* org) {
  return json::Value(json::Object{{"ip", ip}, {"country", country}, {"asn", asn}, {"org", org}});
}

// With no real network to compare against, resolvers are judged by where they are registered,
// relative to the exit's country. That is why the leak below is worded as a risk and marked
// `attribution_only`.
TEST(LeakJudgements, DnsSectionWithoutTheRealNetwork) {
  const json::Value us_exit = j(R"({"ip": "2.2.2.2", "asn": "AS2", "country": "US"})");
  SectionJudgement cn = judge_dns_section({resolver("114.114.114.114", "CN", "AS9", "O")}, nullptr, &us_exit, "");
  EXPECT_EQ(cn.verdict, "leak");
  EXPECT_EQ(cn.summary, "1 个 DNS 服务器位于中国（O），出口却在美国。存在 DNS 泄漏风险，归属信息无法确认实际请求路径。");
  EXPECT_TRUE(cn.attribution_only);
  ASSERT_TRUE(cn.groups);
  EXPECT_EQ(json::Value(*cn.groups), j(R"([{"verdict": "leak", "where": "中国 · O", "label": "国内网络", "ips": ["114.114.114.114"]}])"));

  json::Array five{resolver("8.8.8.8", "US", "AS15169", "A"), resolver("1.1.1.1", "AU", "AS13335", "B"),
                   resolver("3.3.3.1", "US", "AS7", "C"), resolver("3.3.3.2", "US", "AS7", ""), resolver("3.3.3.3", "US", "AS8", "C")};
  SectionJudgement ok = judge_dns_section(five, nullptr, &us_exit, "");
  EXPECT_EQ(ok.verdict, "ok");
  EXPECT_EQ(ok.summary, "本次检测到 5 个 DNS 服务器，公共 DNS 2 个（A、B）、出口所在地区 3 个。归属符合预期，实际请求路径未核验。");

  // Three other-region resolvers (one without an organisation) and one of no known place.
  json::Array mixed{resolver("5.5.5.1", "DE", "AS5", "P"), resolver("5.5.5.2", "DE", "AS5", "P"), resolver("5.5.5.3", "FR", "AS5", ""),
                    resolver("5.5.5.4", "", "", "")};
  SectionJudgement warn = judge_dns_section(mixed, nullptr, &us_exit, "");
  EXPECT_EQ(warn.verdict, "warn");
  // Countries and organisations are each named once: DE, DE and FR give two countries, P and P one
  // organisation. The resolver of no known place is counted apart, so 3 and 1 make up the four.
  EXPECT_EQ(warn.summary,
            "3 个 DNS 服务器位于德国、法国（P），不在出口所在地区（美国），也不是公共 DNS。它们不指向国内网络，但网站比对 DNS "
            "时可能发现解析地区与出口不一致。另有 1 个缺少网络归属，仍待核实。");
  // A warn group of two before the other; the unknown one last.
  ASSERT_TRUE(warn.groups);
  std::vector<std::size_t> sizes;
  // The two German resolvers of P share one group, while the French one has a different place and
  // stands alone. The sizes 2, 1 and 1 add up to the four resolvers.
  for (const json::Value& g : *warn.groups) sizes.push_back(g.get("ips")->as_array().size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 1}));
  EXPECT_EQ(*(*warn.groups)[2].get("verdict"), json::Value("unknown"));

  // The resolver is the one that leaked at the start of this test; only the exit's country is
  // gone. Without it there is nothing to hold CN against, so the result drops to unknown.
  json::Value no_country = j(R"({"ip": "2.2.2.2", "asn": "AS2"})");
  SectionJudgement unsure = judge_dns_section({resolver("114.114.114.114", "CN", "AS9", "O")}, nullptr, &no_country, "");
  EXPECT_EQ(unsure.verdict, "unknown");
  EXPECT_EQ(unsure.summary, "已捕获 1 个 DNS 服务器。1 个因缺少网络归属或出口对照，仍待核实。");

  SectionJudgement failed = judge_dns_section({}, nullptr, &us_exit, "DNS 检测服务暂不可用");
  // The service's error text is carried into the summary. With no resolvers and no error, the
  // summary instead says that no query was captured.
  EXPECT_EQ(failed.summary, "未能完成 DNS 检测：DNS 检测服务暂不可用");
  EXPECT_FALSE(failed.groups);
  EXPECT_EQ(judge_dns_section({}, nullptr, &us_exit, "").summary, "没有捕获到浏览器的 DNS 查询，请重新检测。");
}

// Here the real network is known, so a resolver is held against it directly. The last four rows
// use JP, the home country, and show when that counts: it is a leak if the exit is in the US, but
// tells nothing if the exit is in JP too. Then a differing AS is needed to clear the resolver;
// without an AS, or without an exit, it stays unknown.
TEST(LeakJudgements, DnsSectionWithTheRealNetwork) {
  const json::Value real = j(R"({"ip": "1.1.1.1", "asn": "AS1", "country": "JP"})");
  const json::Value exit_us = j(R"({"ip": "2.2.2.2", "asn": "AS2", "country": "US"})");
  const json::Value exit_jp = j(R"({"ip": "2.2.2.2", "asn": "AS2", "country": "JP"})");
  struct Case {
    json::Value record;
    const json::Value* expected;
    const char* verdict;
    const char* label;
  } cases[] = {
      {resolver("9.9.9.9", "JP", "AS1", "Home"), &exit_us, "leak", "真实网络"},
      {resolver("9.9.9.9", "DE", "AS4", "X"), &exit_us, "ok", "未暴露"},
      {resolver("9.9.9.9", "JP", "AS4", "X"), &exit_us, "leak", "真实网络"},  // same country as home, not the exit's
      {resolver("9.9.9.9", "JP", "AS4", "X"), &exit_jp, "ok", "未暴露"},
      {resolver("9.9.9.9", "JP", "", "X"), &exit_jp, "unknown", "待核实"},
      {resolver("9.9.9.9", "JP", "AS4", "X"), nullptr, "unknown", "待核实"},
  };
  for (const Case& c : cases) {
    SectionJudgement got = judge_dns_section({c.record}, &real, c.expected, "");
    ASSERT_EQ(got.rows.size(), 1u);
    EXPECT_EQ(*got.rows[0].get("verdict"), json::Value(c.verdict)) << text::py_str(c.record);
    EXPECT_EQ(*got.rows[0].get("label"), json::Value(c.label)) << text::py_str(c.record);
    // Holds for the leaking rows as well: with a real network given, the verdict does not rest on
    // attribution alone.
    EXPECT_FALSE(got.attribution_only);
  }
  // The real network the same as the exit: nothing can expose it.
  SectionJudgement shared = judge_dns_section({resolver("1.1.1.1", "JP", "AS1", "Home")}, &real, &real, "");
  EXPECT_EQ(*shared.rows[0].get("label"), json::Value("未暴露"));
  EXPECT_EQ(shared.summary, "本次检测到 1 个 DNS 服务器，未发现 DNS 泄漏。");
}

// Index 0 is IP, 1 IPv6, 2 WebRTC and 3 DNS. Returns a copy, so the result stays valid when the
// report passed in is a temporary.
json::Value section(const json::Value& report, std::size_t i) { return report.get("sections")->as_array().at(i); }

TEST(LeakReport, OverallVerdictAndSummary) {
  json::Value empty = build_leak_report(json::Value(json::Object{}), nullptr, nullptr, {}, {}, "", std::nullopt, kPolicyOff);
  EXPECT_EQ(*empty.get("verdict"), json::Value("unknown"));
  // The titles are grouped by verdict, not by section order, which is why IPv6 comes last although
  // it is the second section.
  EXPECT_EQ(*empty.get("summary"), json::Value("网站看到的 IP、WebRTC、DNS 未能判定，IPv6 已跳过"));
  std::vector<std::string> keys;
  for (const auto& m : empty.as_object()) keys.push_back(m.key);
  // Every key is present and in this order even with no networks given, so readers of the report
  // need not test for them.
  EXPECT_EQ(keys, (std::vector<std::string>{"checked_at", "verdict", "summary", "leaks", "exit", "real", "exit_where", "real_where",
                                            "sections"}));
  // A lower bound, because the value is the clock's reading during the call.
  EXPECT_GT(empty.get("checked_at")->as_double(), 1.7e9);
  EXPECT_EQ(*section(empty, 2).get("policy"), kPolicyOff);  // present whatever the verdict

  const json::Value real = j(R"({"ip": "1.1.1.1", "asn": "AS1", "country": "CN"})");
  const json::Value expected = j(R"({"ip": "2.2.2.2", "asn": "AS2", "country": "US", "org": "Exit"})");
  DetailsCache cache;
  cache["1.1.1.1"] = real;
  // Only the IP and DNS sections can leak here: WebRTC finished without candidates, and the
  // missing IPv6 claim makes that section skipped.
  json::Value claims = j(R"({"ips": [{"service": "A", "ip": "1.1.1.1"}], "webrtc": {"complete": true, "candidates": []}})");
  json::Value leaking = build_leak_report(claims, &real, &expected, {resolver("1.1.1.1", "CN", "AS1", "Home")}, cache, "",
                                          std::nullopt, kPolicyOff);
  EXPECT_EQ(*leaking.get("verdict"), json::Value("leak"));
  EXPECT_EQ(*leaking.get("summary"), json::Value("发现 2 处泄漏：网站看到的 IP、DNS，IPv6 已跳过"));
  EXPECT_EQ(*leaking.get("leaks"), j(R"(["网站看到的 IP", "DNS"])"));
  EXPECT_EQ(*leaking.get("exit_where"), json::Value("美国 · Exit"));
  // The real network has no organisation, so the country stands alone without a separator.
  EXPECT_EQ(*leaking.get("real_where"), json::Value("中国"));
  EXPECT_EQ(section(leaking, 3).get("attribution_only"), nullptr);

  // Without the real network only DNS can leak, and it is a risk.
  json::Value risk = build_leak_report(j(R"({"webrtc": {"complete": true}})"), nullptr, &expected,
                                       {resolver("114.114.114.114", "CN", "AS9", "O")}, {}, "", std::nullopt, kPolicyOff);
  // Checks just the beginning, since lines for the sections that were not judged or were skipped
  // come after it.
  EXPECT_TRUE(risk.get("summary")->as_string().starts_with("发现 1 处泄漏风险：DNS")) << risk.get("summary")->as_string();

  // The IP and DNS sections both match the exit, so the timeout alone turns the overall verdict to
  // unknown. It also keeps the "no leak found" sentence out of the summary.
  json::Value timeout = build_leak_report(j(R"({"ips": [{"service": "A", "ip": "2.2.2.2"}], "webrtc": {"timed_out": true}})"),
                                          nullptr, &expected, {resolver("2.2.2.2", "US", "AS2", "Exit")}, {}, "", std::nullopt,
                                          kPolicyOff);
  EXPECT_EQ(*timeout.get("verdict"), json::Value("unknown"));
  EXPECT_EQ(*timeout.get("summary"), json::Value("WebRTC 检测超时，IPv6 已跳过"));
}

TEST(LeakReport, WebRtcPolicyAdvice) {
  const json::Value expected = j(R"({"ip": "2.2.2.2", "asn": "AS2"})");
  // A local address gives a WebRTC warning without any real network, which is enough for the
  // policy advice to apply.
  json::Value warn_claims = j(R"({"webrtc": {"complete": true, "candidates": [{"address": "192.168.1.5"}]}})");
  auto webrtc_of = [&](const json::Value& policy) {
    return section(build_leak_report(warn_claims, nullptr, &expected, {}, {}, "", std::nullopt, policy), 2);
  };
  json::Value enabled = j(R"({"supported": true, "enabled": true})");
  json::Value report = build_leak_report(warn_claims, nullptr, &expected, {}, {}, "", std::nullopt, enabled);
  // Searched for inside the summary, because the IP and DNS sections have nothing to judge and add
  // their own text after it.
  EXPECT_NE(report.get("summary")->as_string().find(
                "WebRTC 需要留意，已写入 WebRTC 策略，但检测浏览器仍向网页提供非预期地址，请重启浏览器并核对策略是否生效"),
            std::string::npos)
      << report.get("summary")->as_string();
  EXPECT_EQ(*section(report, 2).get("summary"),
            json::Value("网页可通过 WebRTC 取得局域网 IP，可用于识别设备。 已写入 WebRTC 策略，但检测浏览器仍向网页提供非预期地址。"));
  EXPECT_EQ(*section(report, 2).get("fix"),
            json::Value("浏览器可能尚未重启或未采用该策略。请完全退出并重新打开浏览器，在浏览器策略页核对 WebRTC 策略后复检。"));

  // Both lists are filled, so the fix starts with the note on Edge and goes on with the repair
  // advice. Two missing browsers still give a single action.
  json::Value missing = webrtc_of(j(R"({"supported": true, "enabled": false, "missing": ["Chrome", "Chromium"],
                                        "external": [{"browser": "Edge", "value": "default"}]})"));
  EXPECT_EQ(*missing.get("fix"),
            json::Value("Edge 已有其他来源设置的 WebRTC 策略（值「default」），Tarvel 会保留该设置。"
                        "可在 Tarvel「出口检测」中为本机所有用户补上缺失的策略，禁止 WebRTC 使用未经代理的 UDP。修复时会请求系统管理员授权（pkexec），已打开的浏览器需重启后生效。"));
  EXPECT_EQ(*missing.get("action"), j(R"({"label": "一键修复", "action": "fix_webrtc"})"));
  std::vector<std::string> keys;
  for (const auto& m : missing.as_object()) keys.push_back(m.key);
  // The fix is replaced in its old position, while `action` and then `policy` are appended behind
  // it.
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "title", "verdict", "summary", "rows", "fix", "action", "policy"}));

  // Chrome is missing here too, but the error takes precedence: general advice and no repair
  // button.
  json::Value unreadable = webrtc_of(j(R"({"supported": true, "enabled": false, "missing": ["Chrome"], "error": "无法读取当前用户的 WebRTC 策略归属记录：x"})"));
  EXPECT_EQ(*unreadable.get("fix"), json::Value("请检查浏览器的 WebRTC 策略或应用接管设置。"));
  EXPECT_EQ(unreadable.get("action"), nullptr);
  // With no browser missing and none set from elsewhere, what remains is the hint to look at the
  // policy page.
  json::Value nothing_missing = webrtc_of(j(R"({"supported": true, "enabled": false, "missing": []})"));
  EXPECT_EQ(*nothing_missing.get("fix"), json::Value("请在检测浏览器的策略页核对 WebRTC 设置。"));
}

}  // namespace
}  // namespace tarvel::checks
