/*
 * Checks, row by row, how a connection's metadata, proxy chain and matched rule become labels.
 * Inputs are JSON texts that are parsed and given to one labelling function per table, and the
 * result is compared with the expected label. The first test takes its web host from the settings
 * catalog; the second uses one list of two routes for both entries and outcomes. The loops use
 * EXPECT and print the row's input, so one wrong row does not hide the ones after it.
 */
#include "desktop/core/classification.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"
#include "desktop/settings/service_catalog.h"

namespace tarvel::core {
namespace {

// The parse result is dereferenced without a check, so the text passed in must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse_json_text(text); }

TEST(ClassifyClientProcess, ProcessesPathsAndHosts) {
  // A host under the catalog's first Claude domain.
  std::string claude_domain;
  for (const auto& [id, domains] : settings::service_domain_map()) {
    if (id == "claude" && !domains.empty()) claude_domain = domains.front();
  }
  ASSERT_FALSE(claude_domain.empty());
  // The upper-case prefix and the final dot are there to be normalised: the rows using this host
  // expect "api." plus the domain, in lower case and without the dot.
  std::string web_host = "API." + claude_domain + ".";
  // Letter case decides between the bare names "claude" (CLI) and "Claude" (desktop), and the
  // folder decides for Codex.exe: WindowsApps gives the desktop kind, C:\tools the CLI. With an IP
  // address as host, the sniffed name is the one reported. A curl process on a Claude host still
  // gets the client but an unrecognised kind, while on example.org even the host stays empty.
  struct Case {
    std::string metadata;
    ClientMatch match;
  } cases[] = {
      {R"({"process": "Claude.exe", "host": "h.example"})", {"h.example", "claude", "桌面端"}},
      {R"({"process": "claude"})", {"", "claude-code", "CLI"}},
      {R"({"process": "Claude"})", {"", "claude", "桌面端"}},
      {R"({"processPath": "C:\\Users\\a\\.local\\BIN\\claude.exe"})", {"", "claude-code", "CLI"}},
      {R"({"processPath": "/usr/lib/node_modules/@anthropic-ai/claude-code-x/cli.js", "process": "node"})",
       {"", "claude-code", "CLI"}},
      {R"({"process": "agy.exe"})", {"", "antigravity", "CLI"}},
      {R"({"process": "Antigravity.exe"})", {"", "antigravity", "桌面端"}},
      {R"({"process": "gemini.exe"})", {"", "antigravity", "CLI"}},
      {R"({"process": "Codex.exe", "processPath": "C:\\Program Files\\WindowsApps\\OpenAI.Codex_1.0\\app\\Codex.exe"})",
       {"", "codex", "桌面端"}},
      {R"({"process": "Codex.exe", "processPath": "C:\\tools\\Codex.exe"})", {"", "codex", "CLI"}},
      {R"({"processPath": "C:\\Programs\\Antigravity IDE\\x.exe"})", {"", "antigravity", "桌面端"}},
      {R"({"processPath": "D:\\apps\\Claude-3p\\helper.exe", "sniffHost": "S.example."})", {"s.example", "claude", "桌面端"}},
      {R"({"process": "msedge.exe", "host": "1.2.3.4", "sniffHost": ")" + web_host + R"("})",
       {"api." + claude_domain, "claude", "网页"}},
      {R"({"process": "curl", "host": ")" + web_host + R"("})", {"api." + claude_domain, "claude", "客户端未识别"}},
      {R"({"process": "curl", "host": "example.org"})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_client_process(parse(c.metadata)), c.match) << c.metadata;
}

TEST(ConnectionLabels, EntriesOutcomesAndRules) {
  // Names count routes from one: "tarvel-2" is the second element and gives port 7891, while
  // "tarvel-9" lies past the end and comes back as its raw name.
  json::Array routes = parse(R"([{"name": "R1", "port": 7890}, {"name": "R2", "port": 7891}])").as_array();
  // The Tun type outranks the inbound name, as the first two rows differ in type alone. Without an
  // inbound name the type serves as the name.
  struct Entry {
    const char* metadata;
    const char* entry;
  } entries[] = {
      {R"({"type": "Tun", "inboundName": "tarvel-smart"})", R"({"kind": "tun", "name": "应用接管"})"},
      {R"({"type": "HTTP", "inboundName": "tarvel-smart"})", R"({"kind": "smart", "name": "智能分流"})"},
      {R"({"inboundName": "tarvel-2"})", R"({"kind": "port", "name": "固定端口 7891"})"},
      {R"({"inboundName": "tarvel-2-front"})", R"({"kind": "port", "name": "固定端口 7891"})"},
      {R"({"inboundName": "tarvel-9"})", R"({"kind": "other", "name": "tarvel-9"})"},
      {R"({"type": "Socks5"})", R"({"kind": "other", "name": "Socks5"})"},
      {R"({})", R"({"kind": "other", "name": "未知"})"},
  };
  for (const auto& e : entries) EXPECT_EQ(inbound_kind(parse(e.metadata), routes), parse(e.entry)) << e.metadata;

  // A route is recognised at the end of a longer chain too: "tarvel-1-exit" after "node a" gives
  // R1, whereas "node a" alone is returned unchanged.
  struct Outcome {
    const char* chains;
    const char* outcome;
  } outcomes[] = {
      {R"(["DIRECT"])", R"({"kind": "direct", "name": "直连"})"},
      {R"(["direct-fallback"])", R"({"kind": "direct", "name": "直连"})"},
      {R"(["REJECT-DROP"])", R"({"kind": "reject", "name": "阻断"})"},
      {R"(["tarvel-ordinary"])", R"({"kind": "other", "name": "普通代理节点"})"},
      {R"(["node a", "tarvel-1-exit"])", R"({"kind": "route", "name": "R1"})"},
      {R"(["node a"])", R"({"kind": "other", "name": "node a"})"},
      {R"([])", R"({"kind": "other", "name": "未知"})"},
  };
  for (const auto& o : outcomes) EXPECT_EQ(connection_outcome(parse(o.chains).as_array(), routes), parse(o.outcome)) << o.chains;

  // Payloads with a closing bracket before the quote need the j delimiter, or the raw string would
  // end there. An AND of two conditions is described by its second one; with a single condition
  // the whole payload is kept.
  struct Rule {
    const char* rule;
    const char* payload;
    const char* text;
  } rules[] = {
      {R"("AND")", R"j("(DomainSuffix,x) && (ProcessName,claude.exe)")j", "程序 claude.exe"},
      {R"("AND")", R"j("(DomainSuffix,x) && (Odd,y)")j", "Odd y"},
      {R"("AND")", R"j("(DomainSuffix,x)")j", "AND (DomainSuffix,x)"},
      {R"("DomainSuffix")", R"("example")", "DomainSuffix example"},
      {R"("Match")", R"("")", "默认规则"},
      {R"("InName")", R"("tarvel-1")", "未命中规则，走默认去向"},
      {R"("ProcessPath")", R"("C:\\a\\b.exe")", "应用绑定 b.exe"},
      {R"("")", R"("x")", "固定端口，不经过规则"},
      {"null", "null", "固定端口，不经过规则"},
      {R"("GeoIP")", R"("")", "GeoIP"},
  };
  for (const auto& r : rules) {
    // Both values live in locals because describe_rule takes pointers; the "null" row therefore
    // passes JSON nulls, not null pointers.
    json::Value rule = parse(r.rule), payload = parse(r.payload);
    EXPECT_EQ(describe_rule(&rule, &payload), r.text) << r.rule << " " << r.payload;
  }
}

}  // namespace
}  // namespace tarvel::core
