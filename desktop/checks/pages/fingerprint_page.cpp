/*
 * Cuts the page into table rows by plain text search, files each labelled value under its section
 * heading, and builds the report from those entries. read_tables does the scan and read_row sorts
 * headings from data. parse_fingerprint_page then looks the facts up and hands them to the item
 * functions and to the summary. A fact that is not found travels on as an empty string, and each
 * consumer decides what empty means. The scan works on views into the page, while the stored
 * entries own their text.
 */
#include "desktop/checks/pages/fingerprint_page.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <map>
#include <utility>

#include "common/sys/outside_endpoints.h"
#include "common/text/unicode.h"
#include "desktop/checks/pages/html_text.h"
#include "desktop/checks/pages/report_items.h"

namespace tarvel::checks {

namespace {

// Section names are matched exactly against the heading's cell text, so a reworded heading makes
// its whole section unreadable.
constexpr std::string_view kLocation = "IP Address Location";
constexpr std::string_view kFingerprint = "TCP/IP Fingerprint";

// The raw cell is kept beside its text because page_address needs an attribute that the text no
// longer contains.
struct Entry {
  std::string text;
  std::string html;
};

// Entries are keyed by section and label together, since one label can occur under several
// headings. `sections` also records headings that have no rows, which lets os_item tell a missing
// fingerprint section from one without an OS value.
struct Tables {
  std::map<std::pair<std::string, std::string>, Entry> entries;
  std::vector<std::string> sections;

  std::string text(std::string_view section, std::string_view label) const {
    auto found = entries.find({std::string(section), std::string(label)});
    return found == entries.end() ? std::string() : found->second.text;
  }
};

// Looks at the character after "<tr": "<track" and "<tr1" begin with the same three characters but
// are not rows.
bool starts_row(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '>'; }

// substr throws when the position lies past the end; this gives an empty view instead.
std::string_view from(std::string_view text, std::size_t at) { return at >= text.size() ? std::string_view() : text.substr(at); }

// The text from `start` up to `end_marker`, or to the end.
std::string_view up_to(std::string_view text, std::size_t start, std::string_view end_marker) {
  std::string_view rest = from(text, start);
  std::size_t end = rest.find(end_marker);
  return end == std::string_view::npos ? rest : rest.substr(0, end);
}

// `row` begins right after "<tr", so the rest of the opening tag comes first. A heading row
// changes `section` for the rows after it; a data row adds at most one entry.
void read_row(std::string_view row, std::string& section, Tables& tables) {
  std::size_t tag_end = row.find('>');
  std::string_view opening = tag_end == std::string_view::npos ? row : row.substr(0, tag_end);
  // Only the opening tag is searched, so a data cell with the text "thead" does not become a
  // heading.
  if (opening.find("thead") != std::string_view::npos) {
    std::size_t h3 = row.find("<h3");
    // Without an h3 the name is read from the row's start, remains of the opening tag included, so
    // it does not match a plain section name.
    section = html_cell_text(up_to(row, h3 == std::string_view::npos ? 0 : h3, "</h3>"));
    tables.sections.push_back(section);
    return;
  }
  std::vector<std::string_view> cells;
  std::size_t at = 0;
  // Label and value are the first two cells; further ones are ignored.
  while (cells.size() < 2) {
    std::size_t td = row.find("<td", at);
    if (td == std::string_view::npos) break;
    std::size_t open_end = row.find('>', td);
    if (open_end == std::string_view::npos) break;
    std::size_t close = row.find("</td>", open_end + 1);
    // A cell that is never closed runs to the end of the row.
    std::size_t end = close == std::string_view::npos ? row.size() : close;
    cells.push_back(row.substr(open_end + 1, end - open_end - 1));
    at = end;
  }
  if (cells.size() < 2) return;
  std::string label = html_cell_text(cells[0]);
  if (label.empty()) return;
  // try_emplace keeps the entry already there, so the first row of a section and label wins over
  // later duplicates.
  tables.entries.try_emplace({section, std::move(label)}, Entry{html_cell_text(cells[1]), std::string(cells[1])});
}

Tables read_tables(std::string_view page) {
  Tables tables;
  // Lives across the whole scan: each row belongs to the last heading before it, and rows before
  // the first heading get the empty section.
  std::string section;
  std::size_t at = page.find("<tr");
  while (at != std::string_view::npos) {
    std::size_t start = at + 3;
    // The next "<tr" bounds this part, so a row without its closing tag cannot swallow the one
    // after it.
    std::size_t next = page.find("<tr", start);
    std::string_view part = page.substr(start, (next == std::string_view::npos ? page.size() : next) - start);
    if (!part.empty() && starts_row(part.front())) read_row(up_to(part, 0, "</tr>"), section, tables);
    at = next;
  }
  return tables;
}

std::string page_address(const Tables& tables) {
  auto found = tables.entries.find({"My IP Address", "IP Address"});
  if (found == tables.entries.end()) return {};
  std::string_view html = found->second.html;
  constexpr std::string_view kAttribute = "data-ip=\"";
  std::size_t begin = html.find(kAttribute);
  if (begin != std::string_view::npos) {
    begin += kAttribute.size();
    std::size_t end = html.find('"', begin);
    if (end != std::string_view::npos) {
      std::string unescaped = html_unescape(html.substr(begin, end - begin));
      std::string_view trimmed = text::trim_space(unescaped);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return found->second.text;
}

// Compares whole tokens, so "windowsphone" does not count as "windows". The words must be given in
// lower case, as word_tokens delivers them.
bool has_any(const std::vector<std::string>& tokens, std::initializer_list<std::string_view> words) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& token) {
    return std::find(words.begin(), words.end(), token) != words.end();
  });
}

// A recognised system is only "info", because a proxy may open its own TCP connection and the
// guess then says nothing about this machine.
json::Value os_item(const Tables& tables, const std::string& os) {
  if (std::find(tables.sections.begin(), tables.sections.end(), kFingerprint) == tables.sections.end()) {
    json::Value item = make_report_item("tcp_os", "TCP 系统指纹", "", "unknown", "检测页没有给出 TCP 指纹，页面结构可能已变化。");
    // Separates a page whose structure is gone from a system that was merely not recognised; the
    // latter item carries no such member.
    item.as_object().push_back("incomplete", json::Value(true));
    return item;
  }
  if (has_any(word_tokens(os), {"ios", "mac", "ipad", "unix", "macos", "linux", "iphone", "darwin", "netbsd", "windows",
                                "android", "freebsd", "openbsd"})) {
    std::string detail = "BrowserLeaks 根据出口的 TCP 握手推测为 ";
    detail.append(os).append("。代理可能重新建立连接，无法据此判断本机系统或是否泄漏。");
    return make_report_item("tcp_os", "TCP 系统指纹", os, "info", std::move(detail));
  }
  return make_report_item("tcp_os", "TCP 系统指纹", os, "unknown", "未识别出系统");
}

// The first matching rule decides, so the order is a ranking: "Mobile Fixed" is reported as mobile
// although "fixed" alone would give "ok".
json::Value usage_item(const std::string& usage) {
  std::vector<std::string> tokens = word_tokens(usage);
  auto item = [&](const char* verdict, const char* detail) {
    return make_report_item("usage", "IP 用途", usage, verdict, detail);
  };
  // "data" counts only together with "center" or "centre"; "Data Processing" stays unrecognised.
  if ((has_any(tokens, {"data"}) && has_any(tokens, {"center", "centre"})) ||
      has_any(tokens, {"cdn", "hosting", "transit", "datacenter", "datacentre"})) {
    return item("bad", "机房 IP");
  }
  if (has_any(tokens, {"mobile", "cellular"})) return item("warn", "移动网络 IP");
  if (has_any(tokens, {"business", "corporate", "commercial", "enterprise", "organization", "organisation"})) {
    return item("warn", "企业或商业线路，不是家庭宽带");
  }
  if (has_any(tokens, {"home", "fixed", "consumer", "broadband", "residential"})) return item("ok", "家庭或固定宽带");
  if (!usage.empty()) return item("unknown", "未识别的 IP 用途");
  return item("unknown", "检测页没有给出 IP 用途");
}

json::Value link_item(const std::string& mtu, const std::string& link_type) {
  std::string link;
  if (!mtu.empty()) link.append("MTU ").append(mtu);
  if (!link_type.empty()) {
    if (!link.empty()) link.append(" \u00b7 ");
    link.append(link_type);
  }
  if (link.empty()) return make_report_item("link", "链路类型", "", "unknown", "检测页没有给出 MTU 和链路类型");
  std::uint32_t value = 0;
  // An MTU that is not a pure number is never small: "1400 bytes" fails to parse and passes, while
  // "1420" gives a warning and "1421" does not. `value` is compared only after a successful read.
  bool small_mtu = read_u32_decimal(text::trim_space(mtu), value) && value <= 1420;
  if (small_mtu || has_any(word_tokens(link_type), {"vpn", "sit", "gre", "ipip", "l2tp", "pptp", "ipsec", "tunnel",
                                                    "openvpn", "wireguard"})) {
    std::string detail = "链路像 VPN 或隧道（";
    detail.append(link).append("）");
    return make_report_item("link", "链路类型", link, "warn", std::move(detail));
  }
  return make_report_item("link", "链路类型", link, "ok", link);
}

// MTU and link type share one part and are joined by a space, "MTU 1500 Ethernet"; the dot
// separates whole parts. The link item puts the dot between the two instead.
std::string summary(const std::string& os, const std::string& usage, const std::string& mtu, const std::string& link_type) {
  std::vector<std::string> parts;
  if (!os.empty()) parts.push_back(std::string("TCP 指纹 ").append(os));
  if (!usage.empty()) parts.push_back(usage);
  if (!mtu.empty()) {
    std::string part = std::string("MTU ").append(mtu);
    if (!link_type.empty()) part.append(" ").append(link_type);
    parts.push_back(std::move(part));
  } else if (!link_type.empty()) {
    parts.push_back(link_type);
  }
  if (parts.empty()) return "检测页没有给出出口指纹";
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) out.append(" \u00b7 ").append(parts[i]);
  return out;
}

}  // namespace

std::vector<std::string> word_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  for (char c : text) {
    // Plain range tests keep the result independent of the locale and make the bytes of non-ASCII
    // characters separators. "Android/Linux" gives "android" and "linux".
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (letter) {
      current.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      // A moved-from string has no specified content, so it is emptied before the next run is
      // collected.
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// `out` is written only on success. A lone "+" is refused, as is empty text.
bool read_u32_decimal(std::string_view text, std::uint32_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps `value` below 2^32 before the next multiplication, so the
    // 64-bit sum cannot overflow however long the text is.
    if (value > 0xFFFFFFFFull) return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

json::Value unix_seconds_now() {
  double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Gives a default Value instead of a number if the clock reading is not finite.
  if (!std::isfinite(seconds)) return json::Value();
  return json::Value(seconds < 0 ? 0.0 : seconds);
}

json::Value parse_fingerprint_page(std::string_view page) {
  Tables tables = read_tables(page);
  std::string os = tables.text(kFingerprint, "OS");
  std::string mtu = tables.text(kFingerprint, "MTU");
  std::string link_type = tables.text(kFingerprint, "Link Type");
  std::string usage = tables.text(kLocation, "Usage Type");

  // The order is relied on: tests pick items by position.
  json::Array items{os_item(tables, os), usage_item(usage), link_item(mtu, link_type)};
  json::Object report;
  report.push_back("checked_at", unix_seconds_now());
  report.push_back("source", json::Value(sys::check_host("fingerprint")));
  report.push_back("ip", json::Value(page_address(tables)));
  for (auto [key, label] : {std::pair{"country", "Country"}, std::pair{"region", "State/Region"}, std::pair{"city", "City"},
                            std::pair{"timezone", "Timezone"}, std::pair{"isp", "ISP"},
                            std::pair{"organization", "Organization"}, std::pair{"network", "Network"}}) {
    report.push_back(key, json::Value(tables.text(kLocation, label)));
  }
  report.push_back("usage_type", json::Value(usage));
  report.push_back("tcp", json::Value(json::Object{{"os", os},
                                                   {"mtu", mtu},
                                                   {"link_type", link_type},
                                                   {"distance", tables.text(kFingerprint, "Distance")},
                                                   {"ja4t", tables.text(kFingerprint, "JA4T")}}));
  // The verdict must be folded before the next line moves `items` away.
  report.push_back("verdict", json::Value(fold_item_verdicts(items)));
  report.push_back("items", json::Value(std::move(items)));
  report.push_back("summary", json::Value(summary(os, usage, mtu, link_type)));
  return json::Value(std::move(report));
}

}  // namespace tarvel::checks
