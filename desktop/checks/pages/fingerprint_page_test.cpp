/*
 * Feeds small handwritten pages to the parser and checks the JSON report that comes out. The
 * helpers build heading and data rows in the form the parser expects, and most tests walk a table
 * of inputs through one rule, such as row detection, usage ranking or the MTU limit. Since parsing
 * never fails, a broken page is recognised by its empty facts and "unknown" verdicts. No request
 * is made; the page text is the only input.
 */
#include "desktop/checks/pages/fingerprint_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sys/outside_endpoints.h"

namespace tarvel::checks {
namespace {

// Both signs of a heading are present: "thead" in the row's opening tag and the h3 that holds the
// section name.
std::string heading(const std::string& title) {
  return std::string("<tr class=\"thead\"><td colspan=\"2\"><h3>").append(title).append("</h3></td></tr>\n");
}
// The value goes in unescaped, so a test can pass tags or entities as the cell's content. The line
// feed after the opening tag also shows that space before the first cell is harmless.
std::string row(const std::string& label, const std::string& value) {
  return std::string("<tr>\n<td>").append(label).append("</td><td>").append(value).append("</td></tr>\n");
}

// Both headings are written even when the arguments are empty. An empty `os` therefore means a
// section without a value, not a missing section, and the tcp_os item does not become incomplete.
std::string page(const std::string& os, const std::string& usage, const std::string& mtu, const std::string& link) {
  return std::string("<table>") + heading("IP Address Location") + row("Usage Type", usage) + heading("TCP/IP Fingerprint") +
         row("OS", os) + row("MTU", mtu) + row("Link Type", link) + "</table>";
}

// Position 0 is tcp_os, 1 is usage and 2 is link; `i` is not checked against the size.
const json::Value& item(const json::Value& report, std::size_t i) { return report.get("items")->as_array()[i]; }
std::string text(const json::Value& v, const char* key) { return v.get(key)->as_string(); }

// Keeps the members' order, so comparing the result also pins the layout of the report.
std::vector<std::string> keys(const json::Value& object) {
  std::vector<std::string> out;
  for (const auto& member : object.as_object()) out.push_back(member.key);
  return out;
}

// A refusal page with no table at all still gives the full set of members, so readers of the
// report need not test for absent keys.
TEST(FingerprintPage, PageWithoutRowsGivesEmptyFactsAndUnknownItems) {
  json::Value report = parse_fingerprint_page("<html><body><p>Access denied</p></body></html>");
  EXPECT_EQ(keys(report), (std::vector<std::string>{"checked_at", "source", "ip", "country", "region", "city", "timezone",
                                                    "isp", "organization", "network", "usage_type", "tcp", "verdict",
                                                    "items", "summary"}));
  // The time is a floating-point number because it carries fractions of a second.
  EXPECT_TRUE(report.get("checked_at")->is_double());
  EXPECT_EQ(text(report, "source"), sys::check_host("fingerprint"));
  for (const char* key : {"ip", "country", "region", "city", "timezone", "isp", "organization", "network", "usage_type"}) {
    EXPECT_EQ(text(report, key), "") << key;
  }
  EXPECT_EQ(*report.get("tcp"),
            json::Value(json::Object{{"os", ""}, {"mtu", ""}, {"link_type", ""}, {"distance", ""}, {"ja4t", ""}}));
  // Comparing the whole object also proves that `incomplete` is there and comes last.
  EXPECT_EQ(item(report, 0), json::Value(json::Object{{"key", "tcp_os"},
                                                      {"label", "TCP 系统指纹"},
                                                      {"value", ""},
                                                      {"verdict", "unknown"},
                                                      {"detail", "检测页没有给出 TCP 指纹，页面结构可能已变化。"},
                                                      {"incomplete", true}}));
  EXPECT_EQ(text(item(report, 1), "verdict"), "unknown");
  EXPECT_EQ(text(item(report, 1), "detail"), "检测页没有给出 IP 用途");
  EXPECT_EQ(text(item(report, 2), "verdict"), "unknown");
  EXPECT_EQ(text(item(report, 2), "detail"), "检测页没有给出 MTU 和链路类型");
  EXPECT_EQ(text(report, "verdict"), "unknown");
  EXPECT_EQ(text(report, "summary"), "检测页没有给出出口指纹");
}

// One complete page, with the awkward cells mixed in: an address with spaces around it in data-ip,
// an image before the country, a non-breaking space and an escaped ampersand.
TEST(FingerprintPage, FullPageGivesFactsSummaryAndVerdict) {
  std::string html = heading("My IP Address") +
                     row("IP Address", "<span data-ip=\" 203.0.113.7 \">203.0.113.7 (IPv4)</span>") +
                     heading("IP Address Location") + row("Country", "<img src=\"x.png\"> United&nbsp;States") +
                     row("State/Region", "Oregon") + row("City", "Portland") + row("Timezone", "America/Los_Angeles") +
                     row("ISP", "Example &amp; Co") + row("Organization", "Org") + row("Network", "203.0.113.0/24") +
                     row("Usage Type", "Fixed Line ISP") + heading("TCP/IP Fingerprint") + row("OS", "Windows") +
                     row("MTU", "1500") + row("Link Type", "Ethernet") + row("Distance", "12 Hops") +
                     row("JA4T", "64240_2-4-8-1-3_1460_8");
  json::Value report = parse_fingerprint_page(html);
  // Taken from the attribute and trimmed; the cell's text would have brought "(IPv4)" along.
  EXPECT_EQ(text(report, "ip"), "203.0.113.7");
  // The image tag is dropped and the non-breaking space arrives as an ordinary one.
  EXPECT_EQ(text(report, "country"), "United States");
  EXPECT_EQ(text(report, "isp"), "Example & Co");
  EXPECT_EQ(text(report, "network"), "203.0.113.0/24");
  EXPECT_EQ(*report.get("tcp"), json::Value(json::Object{{"os", "Windows"},
                                                         {"mtu", "1500"},
                                                         {"link_type", "Ethernet"},
                                                         {"distance", "12 Hops"},
                                                         {"ja4t", "64240_2-4-8-1-3_1460_8"}}));
  EXPECT_EQ(text(report, "summary"), "TCP 指纹 Windows · Fixed Line ISP · MTU 1500 Ethernet");
  // The OS item is "info", which does not keep the report from being "ok" when usage and link both
  // are.
  EXPECT_EQ(text(report, "verdict"), "ok");
  EXPECT_EQ(text(item(report, 0), "verdict"), "info");
  EXPECT_EQ(text(item(report, 0), "detail"),
            "BrowserLeaks 根据出口的 TCP 握手推测为 Windows。代理可能重新建立连接，无法据此判断本机系统或是否泄漏。");
  // The member is left out, not set to false, when the fingerprint section exists.
  EXPECT_EQ(item(report, 0).get("incomplete"), nullptr);
  // For an ordinary link the detail repeats the value; the tunnel wording appears only with
  // "warn".
  EXPECT_EQ(item(report, 2), json::Value(json::Object{{"key", "link"},
                                                      {"label", "链路类型"},
                                                      {"value", "MTU 1500 · Ethernet"},
                                                      {"verdict", "ok"},
                                                      {"detail", "MTU 1500 · Ethernet"}}));
}

// Each case reads one member, which is enough to tell whether the row was accepted and under which
// section it was filed. An expected empty string means that the row was rejected or stored under
// another key. In the duplicate case both rows are valid, and "First" shows that the later one
// does not overwrite it.
TEST(FingerprintPage, RowsHeadingsAndAddressCells) {
  const std::string location = heading("IP Address Location");
  struct Case {
    const char* name;
    std::string html;
    std::string key;  // a member of the report
    std::string value;
  } cases[] = {
      {"tab, line feed, carriage return, space and > start rows",
       location + "<tr\t><td>City</td><td>A</td></tr><tr\n><td>ISP</td><td>B</td></tr><tr\r><td>Network</td><td>C</td>" +
           "</tr><tr id=\"x\"><td>Timezone</td><td>D</td></tr><tr><td>Country</td><td>E</td></tr>",
       "city", "A"},
      {"a row tag with attributes", location + "<tr class=\"r\"><td>Timezone</td><td>UTC</td></tr>", "timezone", "UTC"},
      {"<track starts no row", location + "<track><td>City</td><td>A</td></track>", "city", ""},
      {"<tr and a digit starts no row", location + "<tr1><td>City</td><td>A</td></tr1>", "city", ""},
      {"<tr and a form feed starts no row", location + "<tr\f><td>City</td><td>A</td></tr>", "city", ""},
      {"thead in a cell is a data row",
       location + "<tr><td>thead</td><td>x</td></tr><tr><td>City</td><td>Lyon</td></tr>", "city", "Lyon"},
      {"a heading without h3 names its section from the row's start",
       "<tr class=\"thead\"><td>IP Address Location</td></tr><tr><td>City</td><td>Lyon</td></tr>", "city", ""},
      {"the first row of a key wins", location + row("City", "First") + row("City", "Second"), "city", "First"},
      {"the same label under another section is another key",
       heading("Other") + row("City", "Elsewhere") + location + row("City", "Here"), "city", "Here"},
      {"rows before any heading have the empty section", row("City", "Nowhere"), "city", ""},
      {"a third cell is ignored", location + "<tr><td>City</td><td>Lyon</td><td>extra</td></tr>", "city", "Lyon"},
      {"a row with one cell is skipped", location + "<tr><td>City</td></tr>" + row("City", "Later"), "city", "Later"},
      {"a header cell is not a cell", location + "<tr><th>City</th><td>Lyon</td></tr>", "city", ""},
      {"an empty label is skipped", location + row(" ", "x") + row("City", "Lyon"), "city", "Lyon"},
      {"a row without </tr> ends at the next <tr",
       location + "<tr><td>City</td><td>Lyon<tr><td>ISP</td><td>I</td></tr>", "isp", "I"},
      {"data-ip wins over the text",
       heading("My IP Address") + row("IP Address", "<b data-ip=\"2001:db8::1\">2001:db8::1 (IPv6)</b>"), "ip",
       "2001:db8::1"},
      {"data-ip is unescaped", heading("My IP Address") + row("IP Address", "<b data-ip=\"1&#46;2.3.4\">x</b>"), "ip",
       "1.2.3.4"},
      {"an empty data-ip leaves the text",
       heading("My IP Address") + row("IP Address", "<b data-ip=\" \">198.51.100.2</b>"), "ip", "198.51.100.2"},
      {"no data-ip leaves the text", heading("My IP Address") + row("IP Address", "<b>198.51.100.3</b>"), "ip",
       "198.51.100.3"},
      {"data-ip with single quotes is not the attribute",
       heading("My IP Address") + row("IP Address", "<b data-ip='9.9.9.9'>198.51.100.4</b>"), "ip", "198.51.100.4"},
  };
  for (const Case& c : cases) {
    json::Value report = parse_fingerprint_page(c.html);
    EXPECT_EQ(text(report, c.key.c_str()), c.value) << c.name;
  }
  // The first case packs five rows, one for each accepted character after "<tr", but the loop has
  // read only the city. The other four are checked here, so a change to that case must keep this
  // block in step.
  json::Value tabbed = parse_fingerprint_page(cases[0].html);
  EXPECT_EQ(text(tabbed, "isp"), "B");
  EXPECT_EQ(text(tabbed, "network"), "C");
  EXPECT_EQ(text(tabbed, "timezone"), "D");
  EXPECT_EQ(text(tabbed, "country"), "E");
}

// Names are matched as whole words in any letter case. "Android/Linux" is split at the slash and
// recognised, "Windowsphone" remains one unknown word, and "Solaris" is not in the list.
TEST(FingerprintPage, OperatingSystemGuesses) {
  struct Case {
    std::string os;
    std::string verdict;
  } cases[] = {
      {"Windows NT 10.0", "info"}, {"Mac OS X", "info"}, {"macOS", "info"},  {"Linux 3.x", "info"},
      {"Android/Linux", "info"},   {"Unknown", "unknown"}, {"Solaris", "unknown"}, {"Windowsphone", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) {
    json::Value report = parse_fingerprint_page(page(c.os, "", "", ""));
    const json::Value& os = item(report, 0);
    EXPECT_EQ(text(os, "value"), c.os);
    EXPECT_EQ(text(os, "verdict"), c.verdict) << c.os;
    // An empty OS gets the same detail as an unrecognised one, because the page built here does
    // contain the fingerprint heading.
    if (c.verdict == "unknown") {
      EXPECT_EQ(text(os, "detail"), "未识别出系统") << c.os;
    }
    EXPECT_EQ(os.get("incomplete"), nullptr);
  }
  // An OS row under another heading is not read; without the fingerprint heading the item is incomplete.
  json::Value elsewhere = parse_fingerprint_page(heading("Other") + row("OS", "Linux"));
  // The row exists but is filed under "Other", so the lookup by section finds nothing.
  EXPECT_EQ(text(item(elsewhere, 0), "value"), "");
  EXPECT_EQ(*item(elsewhere, 0).get("incomplete"), json::Value(true));
}

// The inputs show which rule wins and where matching stops. "Mobile Fixed" satisfies two rules and
// takes the earlier one. "Homeland" contains "home" but is a different word. "Data Processing" has
// only half of the data centre pair. An empty usage and an unrecognised one are both "unknown" but
// carry different details.
TEST(FingerprintPage, UsageRulesInOrder) {
  struct Case {
    std::string usage;
    std::string verdict;
    std::string detail;
  } cases[] = {
      {"Data Center/Web Hosting/Transit", "bad", "机房 IP"},
      {"Data Centre", "bad", "机房 IP"},
      {"CDN", "bad", "机房 IP"},
      {"Data Processing", "unknown", "未识别的 IP 用途"},
      {"Mobile ISP", "warn", "移动网络 IP"},
      {"Mobile Fixed", "warn", "移动网络 IP"},
      {"Commercial", "warn", "企业或商业线路，不是家庭宽带"},
      {"Organisation", "warn", "企业或商业线路，不是家庭宽带"},
      {"Fixed Line ISP", "ok", "家庭或固定宽带"},
      {"residential", "ok", "家庭或固定宽带"},
      {"ISP", "unknown", "未识别的 IP 用途"},
      {"Homeland", "unknown", "未识别的 IP 用途"},
      {"", "unknown", "检测页没有给出 IP 用途"},
  };
  for (const Case& c : cases) {
    json::Value report = parse_fingerprint_page(page("Linux", c.usage, "", ""));
    EXPECT_EQ(item(report, 1), json::Value(json::Object{{"key", "usage"},
                                                        {"label", "IP 用途"},
                                                        {"value", c.usage},
                                                        {"verdict", c.verdict},
                                                        {"detail", c.detail}}))
        << c.usage;
  }
}

// Either a small MTU or a tunnel word is enough for "warn". The limit is inclusive: 1420 warns and
// 1421 does not. "+1400" is read as 1400, whereas "1400 bytes", a lone "+" and 4294967296, one
// above the largest 32-bit value, are not read as numbers and so cannot warn. "GREEN" is not the
// word "gre", while "IPsec/ESP" splits into two words and matches on the first.
TEST(FingerprintPage, LinkLooksLikeATunnel) {
  struct Case {
    std::string mtu;
    std::string link;
    std::string value;
    std::string verdict;
    std::string summary_part;
  } cases[] = {
      {"1500", "Ethernet", "MTU 1500 · Ethernet", "ok", "MTU 1500 Ethernet"},
      {"1420", "Ethernet", "MTU 1420 · Ethernet", "warn", "MTU 1420 Ethernet"},
      {"1421", "Ethernet", "MTU 1421 · Ethernet", "ok", "MTU 1421 Ethernet"},
      {"+1400", "", "MTU +1400", "warn", "MTU +1400"},
      {"1400 bytes", "", "MTU 1400 bytes", "ok", "MTU 1400 bytes"},
      {"4294967296", "", "MTU 4294967296", "ok", "MTU 4294967296"},
      {"+", "", "MTU +", "ok", "MTU +"},
      {"1500", "OpenVPN", "MTU 1500 · OpenVPN", "warn", "MTU 1500 OpenVPN"},
      {"1500", "GRE tunnel", "MTU 1500 · GRE tunnel", "warn", "MTU 1500 GRE tunnel"},
      {"1500", "GREEN", "MTU 1500 · GREEN", "ok", "MTU 1500 GREEN"},
      {"1500", "IPsec/ESP", "MTU 1500 · IPsec/ESP", "warn", "MTU 1500 IPsec/ESP"},
      {"", "Ethernet", "Ethernet", "ok", "Ethernet"},
  };
  for (const Case& c : cases) {
    json::Value report = parse_fingerprint_page(page("", "", c.mtu, c.link));
    const json::Value& link = item(report, 2);
    EXPECT_EQ(text(link, "value"), c.value) << c.mtu << "/" << c.link;
    EXPECT_EQ(text(link, "verdict"), c.verdict) << c.mtu << "/" << c.link;
    // The warning wraps the same text that stands in `value`, so the expected detail can be built
    // from it.
    EXPECT_EQ(text(link, "detail"), c.verdict == "warn" ? std::string("链路像 VPN 或隧道（").append(c.value).append("）") : c.value);
    // With OS and usage empty the summary consists of the link part alone, joined by a space where
    // the item uses a dot.
    EXPECT_EQ(text(report, "summary"), c.summary_part);
  }
}

// The OS is "Linux" throughout, so differences come from usage and link. "bad" outweighs an "ok"
// link and "warn" outweighs an "ok" usage. An unknown usage beside an "ok" link still gives "ok".
// With both unknown the result is "unknown", so the OS item's "info" does not lift it.
TEST(FingerprintPage, ReportVerdictFoldsUsageAndLink) {
  struct Case {
    std::string usage;
    std::string mtu;
    std::string verdict;
  } cases[] = {
      {"Data Center", "1500", "bad"},
      {"ISP", "", "unknown"},
      {"Fixed Line ISP", "1400", "warn"},
      {"ISP", "1500", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(parse_fingerprint_page(page("Linux", c.usage, c.mtu, "")), "verdict"), c.verdict) << c.usage;
  }
  // Without the fingerprint heading the report stays unknown whatever the other items say.
  json::Value incomplete = parse_fingerprint_page(heading("IP Address Location") + row("Usage Type", "Data Center"));
  // The usage item keeps its own "bad"; only the folded verdict is held back by the incomplete
  // item.
  EXPECT_EQ(text(item(incomplete, 1), "verdict"), "bad");
  EXPECT_EQ(text(incomplete, "verdict"), "unknown");
}

}  // namespace
}  // namespace tarvel::checks
