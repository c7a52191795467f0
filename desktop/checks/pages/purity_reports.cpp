/*
 * Merges a fraud-score page and a JSON answer about an IP address into three report items and a
 * summary object. read_fraud_score_page and read_purity_answer each return an answer or a failure
 * text, and parse_purity_reports takes both outcomes, so it must cope with either one failing. The
 * page's score and risk word come from quoted fields or visible text, its flags and blacklists
 * from table rows gathered by read_rows. If both sides have a score, the page's wins. Verdicts are
 * plain words ranked by severity, which lets the nature item keep the worst finding.
 */
#include "desktop/checks/pages/purity_reports.h"

#include <array>
#include <map>

#include <fmt/format.h>

#include "common/json/reader.h"
#include "common/text/unicode.h"
#include "desktop/checks/pages/fingerprint_page.h"
#include "desktop/checks/pages/html_text.h"
#include "desktop/checks/pages/report_items.h"

namespace tarvel::checks {

namespace {

// These names are also the row labels looked up on the page, so they must match its cell text
// exactly, case included. Their order becomes the order of the answer's list.
constexpr std::array<std::string_view, 5> kBlacklists = {"Firehol", "IP2ProxyLite", "IPsum", "Spamhaus", "X4Bnet Spambot"};

// `label` is the row heading on the page, while `name` is what is stored in the flags and shown.
// nature_item finds the verdict again by `name`, so names must stay distinct for each marker to
// keep its own verdict.
struct Marker {
  std::string_view label;
  std::string_view name;
  std::string_view verdict;
};
constexpr std::array<Marker, 7> kMarkers = {{
    {"Anonymizing VPN", "VPN", "bad"},
    {"Tor Exit Node", "Tor", "bad"},
    {"Public Proxy", "公共代理", "bad"},
    {"Web Proxy", "网页代理", "bad"},
    {"Residential Proxy", "住宅代理池", "bad"},
    {"Server", "服务器", "warn"},
    {"Search Engine Robot", "爬虫", "warn"},
}};

// `word` is compared with the lower-cased risk from the page, so it must be lower case. A word
// that is not in the table leaves the verdict to the score and shows no level.
struct Risk {
  std::string_view word;
  std::string_view verdict;
  std::string_view level;
};
constexpr std::array<Risk, 4> kRisks = {{
    {"low", "ok", "低风险"},
    {"medium", "warn", "中风险"},
    {"high", "bad", "高风险"},
    {"very high", "bad", "极高风险"},
}};

// "unknown" and other words rank 0, below "ok", so a first real finding replaces them.
int severity(std::string_view verdict) {
  if (verdict == "ok") return 1;
  if (verdict == "warn") return 2;
  if (verdict == "bad") return 3;
  return 0;
}

// Moves only upward: "ok" never softens a "warn", and an equal rank changes nothing.
void raise(std::string& verdict, std::string_view candidate) {
  if (severity(candidate) > severity(verdict)) verdict = std::string(candidate);
}

// Upper limits are inclusive: 25 is "ok", 26 and 50 are "warn", 51 is "bad".
std::string band(std::uint32_t score) {
  if (score <= 25) return "ok";
  if (score <= 50) return "warn";
  return "bad";
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

bool yes(std::string_view value) {
  // Setting bit 0x20 turns an ASCII capital into its small letter, so "Yes" and "YES" both pass.
  // Other cell text, an empty cell included, counts as not set.
  return value.size() == 3 && (value[0] | 0x20) == 'y' && (value[1] | 0x20) == 'e' && (value[2] | 0x20) == 's';
}

// An unsigned decimal of at most 64 bits after one optional "+", digits only.
std::optional<std::uint64_t> read_u64_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap. After 1844674407370955161 a final 5
    // fits exactly as the 64-bit maximum, while a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<bool> boolean_member(const json::Value& answer, std::string_view key) {
  const json::Value* v = answer.get(key);
  // A missing member and one of another type both read as unknown, so the string "true" is not
  // taken for a boolean.
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

// Maps the text of a row's first heading cell to that of the first data cell after it. The
// std::less<> comparator lets callers look up a string_view without building a string.
std::map<std::string, std::string, std::less<>> read_rows(std::string_view text) {
  std::map<std::string, std::string, std::less<>> rows;
  std::size_t at = text.find("<tr");
  while (at != std::string_view::npos) {
    std::size_t start = at + 3;
    std::size_t next = text.find("<tr", start);
    // Each part ends at the next "<tr" at the latest, so a row that lacks "</tr>" cannot swallow
    // its neighbour.
    std::string_view part = text.substr(start, (next == std::string_view::npos ? text.size() : next) - start);
    // Moves on before the checks below; otherwise their `continue` would read the same row
    // forever.
    at = next;
    if (part.empty()) continue;
    char first = part.front();
    // "<tr" also begins longer tag names such as "<track", so white space or ">" must follow.
    if (first != '\t' && first != '\n' && first != '\r' && first != ' ' && first != '>') continue;
    std::string_view row = part.substr(0, part.find("</tr>"));
    std::size_t th = row.find("<th");
    if (th == std::string_view::npos) continue;
    std::size_t th_end = row.find('>', th);
    if (th_end == std::string_view::npos) continue;
    // A heading that spans columns is a section title, not the label of a value.
    if (row.substr(th, th_end - th).find("colspan") != std::string_view::npos) continue;
    std::size_t label_end = row.find("</th>", th_end + 1);
    // With no "</th>" the label takes the whole row, the search for "<td" then starts at its end,
    // and the row is skipped.
    if (label_end == std::string_view::npos) label_end = row.size();
    std::string label = html_cell_text(row.substr(th_end + 1, label_end - th_end - 1));
    std::size_t td = row.find("<td", label_end);
    if (td == std::string_view::npos) continue;
    std::size_t td_end = row.find('>', td);
    if (td_end == std::string_view::npos) continue;
    std::size_t value_end = row.find("</td>", td_end + 1);
    if (value_end == std::string_view::npos) value_end = row.size();
    if (label.empty()) continue;
    // try_emplace keeps the first row when a label appears twice.
    rows.try_emplace(std::move(label), html_cell_text(row.substr(td_end + 1, value_end - td_end - 1)));
  }
  return rows;
}

json::Value purity_item(const FraudScoreOutcome& fraud, const PurityOutcome& purity) {
  std::optional<std::uint32_t> score;
  std::string source;
  std::string verdict;
  std::string_view level;
  if (fraud) {
    score = fraud->score;
    source = "Scamalytics";
    verdict = band(fraud->score);
    for (const Risk& risk : kRisks) {
      if (fraud->risk == risk.word) {
        // The page's own risk word overrules the band: a score of 10 with the word "high" ends up
        // "bad".
        verdict = std::string(risk.verdict);
        level = risk.level;
      }
    }
  } else if (purity && purity->score) {
    score = purity->score;
    source = "IPPure";
    verdict = band(*purity->score);
  }
  if (!score) {
    // Without a score the fraud-score page failed: a page answer always carries one.
    std::string detail = fraud.error();
    // A purity answer that arrived without a score adds nothing; only a failure has a text to
    // append.
    if (!purity) detail.append("；").append(purity.error());
    return make_report_item("purity", "IP 纯净度", "", "unknown", std::move(detail));
  }
  std::string value = fmt::format("{}/100", *score);
  std::string first = fmt::format("{} 欺诈风险分 {}/100", source, *score);
  if (!level.empty()) {
    value.append(" \u00b7 ").append(level);
    first.append("（").append(level).append("）");
  }
  std::vector<std::string> parts{std::move(first)};
  if (fraud) {
    // The second score is shown for comparison only and does not change the verdict.
    if (purity && purity->score) parts.push_back(fmt::format("IPPure {}", *purity->score));
    if (!purity) parts.push_back(std::string("IPPure 未返回：").append(purity.error()));
  } else {
    // Reached only when the score came from the purity answer, so `fraud` holds an error and
    // reading it is valid.
    parts.push_back(std::string("Scamalytics 未返回：").append(fraud.error()));
  }
  return make_report_item("purity", "IP 纯净度", std::move(value), std::move(verdict), joined(parts, "；"));
}

json::Value nature_item(const FraudScoreOutcome& fraud, const PurityOutcome& purity) {
  std::vector<std::string> tags;
  std::vector<std::string> parts;
  std::string verdict = "unknown";
  if (purity) {
    std::vector<std::string> known;
    if (purity->broadcast) {
      tags.emplace_back(*purity->broadcast ? "广播" : "原生");
      // Sets the verdict directly because it is still "unknown" here; later findings go through
      // raise. A native address (broadcast false, "ok") that is not residential therefore ends at
      // "warn".
      verdict = *purity->broadcast ? "warn" : "ok";
      known.emplace_back(*purity->broadcast ? "广播 IP（注册地与使用地不同）" : "原生 IP");
    }
    if (purity->residential) {
      tags.emplace_back(*purity->residential ? "住宅" : "非住宅");
      raise(verdict, *purity->residential ? "ok" : "warn");
      known.emplace_back(*purity->residential ? "住宅" : "非住宅");
    }
    if (!known.empty()) parts.push_back(std::string("IPPure：").append(joined(known, "，")));
  }
  // Empty flags mean that no marker row was found, which is different from markers that are all
  // off, so nothing is said about them.
  if (fraud && !fraud->flags.empty()) {
    std::vector<std::string> set;
    for (const auto& [name, on] : fraud->flags) {
      if (!on) continue;
      tags.push_back(name);
      set.push_back(name);
      for (const Marker& marker : kMarkers) {
        if (marker.name == name) raise(verdict, marker.verdict);
      }
    }
    // Rows were found and nothing raised the verdict, which counts as a good result.
    if (verdict == "unknown") verdict = "ok";
    parts.push_back(set.empty() ? std::string("Scamalytics：没有 VPN、Tor、代理或服务器标记")
                                : std::string("Scamalytics 标记为").append(joined(set, "、")));
  }
  return make_report_item("nature", "IP 性质", joined(tags, " \u00b7 "), std::move(verdict),
                          parts.empty() ? std::string("检测站没有给出 IP 性质") : joined(parts, "；"));
}

json::Value blacklist_item(const FraudScoreOutcome& fraud) {
  if (!fraud) return make_report_item("blacklist", "黑名单", "", "unknown", std::string("Scamalytics 未返回：").append(fraud.error()));
  // No rows found is "unknown", so that a page without the table does not pass for an address that
  // is on no list.
  if (fraud->blacklists.empty()) return make_report_item("blacklist", "黑名单", "", "unknown", "Scamalytics 没有给出黑名单结果");
  std::vector<std::string> listed;
  for (const auto& [name, on] : fraud->blacklists) {
    if (on) listed.push_back(name);
  }
  if (listed.empty()) {
    std::vector<std::string> all(kBlacklists.begin(), kBlacklists.end());
    return make_report_item("blacklist", "黑名单", fmt::format("0/{}", fraud->blacklists.size()), "ok",
                            joined(all, "、").append(" 均未收录"));
  }
  // One listing is enough for "bad": one hit among five rows shows "1/5".
  return make_report_item("blacklist", "黑名单", fmt::format("{}/{}", listed.size(), fraud->blacklists.size()), "bad",
                          fmt::format("被 {} 收录", joined(listed, "、")));
}

json::Value pairs_object(const std::vector<std::pair<std::string, bool>>& pairs) {
  json::Object out;
  for (const auto& [name, on] : pairs) out.push_back(name, json::Value(on));
  return json::Value(std::move(out));
}

// A default json::Value stands for unknown, which keeps it apart from false.
json::Value optional_value(const std::optional<bool>& value) { return value ? json::Value(*value) : json::Value(); }

}  // namespace

PurityOutcome read_purity_answer(std::string_view body) {
  auto document = json::parse_json_text(body);
  if (!document || !document->is_object()) return std::unexpected(std::string(kUnreadableAnswer));
  PurityAnswer answer;
  if (const json::Value* score = document->get("fraudScore")) {
    std::optional<std::uint64_t> read;
    if (score->is_u64()) read = score->as_u64();
    if (score->is_string()) read = read_u64_decimal(score->as_string());
    // A score over 100 is dropped, not clamped, and the answer can still count through its
    // booleans. Both 42 and "+42" in quotes are read as 42.
    if (read && *read <= 100) answer.score = static_cast<std::uint32_t>(*read);
  }
  answer.residential = boolean_member(*document, "isResidential");
  answer.broadcast = boolean_member(*document, "isBroadcast");
  if (const json::Value* ip = document->get("ip"); ip != nullptr && ip->is_string()) answer.ip = ip->as_string();
  // An address alone is not enough to make an answer.
  if (!answer.score && !answer.residential && !answer.broadcast) return std::unexpected(std::string(kUnreadableAnswer));
  return answer;
}

std::optional<std::string> json_string_field(std::string_view text, std::string_view key) {
  // The match is byte for byte: a space after the colon or an unquoted value does not count as the
  // field. Only the first match is looked at, and its value runs to the next quote with
  // backslashes left as written.
  std::string marker = fmt::format("\"{}\":\"", key);
  std::size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = at + marker.size();
  std::size_t end = text.find('"', begin);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text::trim_space(text.substr(begin, end - begin)));
}

FraudScoreOutcome read_fraud_score_page(std::string_view text) {
  FraudScoreAnswer answer;
  bool scored = false;
  if (auto field = json_string_field(text, "score")) {
    std::uint32_t value = 0;
    // A field that is no decimal number does not end the search; the visible "Fraud Score:" text
    // is tried next.
    if (read_u32_decimal(*field, value)) {
      // A number out of range is the page's own refusal, not a reason to look further.
      if (value > 100) return std::unexpected(std::string(kNoFraudScore));
      answer.score = value;
      scored = true;
    }
  }
  if (!scored) {
    constexpr std::string_view kMarker = "Fraud Score:";
    std::size_t at = text.find(kMarker);
    if (at == std::string_view::npos) return std::unexpected(std::string(kNoFraudScore));
    std::string_view rest = text.substr(at + kMarker.size());
    // Only the white space before the digits matters; what trimming cuts at the end is never read.
    std::string_view trimmed = text::trim_space(rest);
    // Relies on trim_space returning a view into `rest`: the distance between the two data
    // pointers is the number of white space bytes to skip. An all-blank rest is handled apart, so
    // no pointer of an empty view is used.
    rest = trimmed.empty() ? std::string_view() : rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()));
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    std::uint32_t value = 0;
    // Takes the leading digits only, so " 12/100" gives 12. No digits, a number that does not fit
    // or one over 100 all mean no score.
    if (digits == 0 || !read_u32_decimal(rest.substr(0, digits), value) || value > 100) {
      return std::unexpected(std::string(kNoFraudScore));
    }
    answer.score = value;
  }
  auto rows = read_rows(text);
  // Lower case is what the risk table is compared with; a missing field gives an empty word.
  answer.risk = text::ascii_lower(json_string_field(text, "risk").value_or(std::string()));
  for (std::string_view name : kBlacklists) {
    auto found = rows.find(name);
    // A row that the page lacks is left out instead of being stored as false, so list sizes count
    // the rows really found.
    if (found != rows.end()) answer.blacklists.emplace_back(std::string(name), yes(found->second));
  }
  for (const Marker& marker : kMarkers) {
    auto found = rows.find(marker.label);
    if (found != rows.end()) answer.flags.emplace_back(std::string(marker.name), yes(found->second));
  }
  return answer;
}

PurityReports parse_purity_reports(const FraudScoreOutcome& fraud, const PurityOutcome& purity) {
  PurityReports reports;
  reports.items.push_back(purity_item(fraud, purity));
  reports.items.push_back(nature_item(fraud, purity));
  reports.items.push_back(blacklist_item(fraud));

  // Repeats the choice of source made in purity_item. Change both together, or the summary and the
  // item will show different scores.
  std::optional<std::uint32_t> score;
  std::string source;
  if (fraud) {
    score = fraud->score;
    source = "Scamalytics";
  } else if (purity && purity->score) {
    score = purity->score;
    source = "IPPure";
  }
  json::Object object;
  object.push_back("score", score ? json::Value(*score) : json::Value());
  object.push_back("source", json::Value(source));
  object.push_back("risk", json::Value(fraud ? fraud->risk : std::string()));
  object.push_back("scamalytics_score", fraud ? json::Value(fraud->score) : json::Value());
  // Given even when the page's score won, so the summary can carry both numbers side by side.
  object.push_back("ippure_score", purity && purity->score ? json::Value(*purity->score) : json::Value());
  object.push_back("residential", purity ? optional_value(purity->residential) : json::Value());
  object.push_back("broadcast", purity ? optional_value(purity->broadcast) : json::Value());
  // A failed page gives a default value here, while a page without marker rows gives an empty
  // object.
  object.push_back("flags", fraud ? pairs_object(fraud->flags) : json::Value());
  object.push_back("blacklists", fraud ? pairs_object(fraud->blacklists) : json::Value());
  reports.purity = json::Value(std::move(object));
  return reports;
}

}  // namespace tarvel::checks
