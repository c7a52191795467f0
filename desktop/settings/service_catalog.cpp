/*
 * Parses the compiled-in catalog text once and derives read-only lookup tables from it, such as
 * service id to domains and host to service id. Each table is a function-local static, built on
 * the first call and then handed out by const reference or pointer, so one table can rely on
 * another just by calling it: domain_service_ids reads service_domain_map, which reads
 * load_service_catalog. A missing or mistyped list leaves its table empty, while text that does
 * not parse ends the program. The executable and country tables come from literals below, and rule
 * matching keeps no state.
 */
#include "desktop/settings/service_catalog.h"

#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/text/unicode.h"
#include "desktop/settings/full_lower.h"
#include "tarvel/build_values.h"

#include <algorithm>
#include <utility>

namespace tarvel::settings {

const json::Value& load_service_catalog() {
  static const json::Value catalog = [] {
    auto parsed = json::parse_json_text(service_catalog_text());
    // The text is compiled in and checked by its own tests; a broken one is a build fault.
    if (!parsed) tarvel::fatal("invalid built-in service catalog: " + parsed.error().message());
    return std::move(*parsed);
  }();
  return catalog;
}

namespace {

// The string elements of an array member, in order; nothing for a missing or other member.
std::vector<std::string> string_list(const json::Value& owner, std::string_view key) {
  std::vector<std::string> out;
  const json::Value* list = owner.get(key);
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& item : list->as_array()) {
    if (item.is_string()) out.push_back(item.as_string());
  }
  return out;
}

// The codes are split at whitespace, so the line breaks and the newline after the opening bracket
// are only separators. chrome_probe_countries keeps views into this literal, which works because a
// string literal lasts as long as the program.
constexpr std::string_view kCountryCodes = R"(
AD AE AF AG AI AL AM AO AQ AR AS AT AU AW AX AZ
BA BB BD BE BF BG BH BI BJ BL BM BN BO BQ BR BS BT BV BW BY BZ
CA CC CD CF CG CH CI CK CL CM CN CO CR CU CV CW CX CY CZ
DE DJ DK DM DO DZ
EC EE EG EH ER ES ET
FI FJ FK FM FO FR
GA GB GD GE GF GG GH GI GL GM GN GP GQ GR GS GT GU GW GY
HK HM HN HR HT HU
ID IE IL IM IN IO IQ IR IS IT
JE JM JO JP
KE KG KH KI KM KN KP KR KW KY KZ
LA LB LC LI LK LR LS LT LU LV LY
MA MC MD ME MF MG MH MK ML MM MN MO MP MQ MR MS MT MU MV MW MX MY MZ
NA NC NE NF NG NI NL NO NP NR NU NZ
OM
PA PE PF PG PH PK PL PM PN PR PS PT PW PY
QA
RE RO RS RU RW
SA SB SC SD SE SG SH SI SJ SK SL SM SN SO SR SS ST SV SX SY SZ
TC TD TF TG TH TJ TK TL TM TN TO TR TT TV TW TZ
UA UG UM US UY UZ
VA VC VE VG VI VN VU
WF WS
XK
YE YT
ZA ZM ZW
)";

}  // namespace

const std::vector<std::pair<std::string, std::vector<std::string>>>& service_domain_map() {
  static const auto map = [] {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    const json::Value* ai = load_service_catalog().get("ai");
    if (ai == nullptr || !ai->is_array()) return out;
    for (const json::Value& entry : ai->as_array()) {
      const json::Value* id = entry.get("id");
      std::string key = id != nullptr && id->is_string() ? id->as_string() : std::string();
      std::vector<std::string> names = string_list(entry, "domains");
      // A linear search over a vector keeps catalog order, which a hash map would lose. Ids a, b,
      // a give a, b, with the domains of the third entry under a.
      auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == key; });
      if (same != out.end()) {
        same->second = std::move(names);
      } else {
        out.emplace_back(std::move(key), std::move(names));
      }
    }
    return out;
  }();
  return map;
}

void OrderedTextMap::insert(std::string key, std::string value) {
  if (auto found = index_.find(key); found != index_.end()) {
    entries_[found->second].second = std::move(value);
    return;
  }
  // The size is read before the append, so it is the position the new entry will take: the third
  // key gets 2. The key is copied here because the next line moves it away; swapping the two lines
  // would index an emptied key at the wrong position.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

// The map is keyed by std::string, so the view is copied for the lookup. The result points into
// entries_ and may dangle after a later insert that reallocates the vector.
const std::string* OrderedTextMap::find(std::string_view key) const {
  auto found = index_.find(std::string(key));
  return found == index_.end() ? nullptr : &entries_[found->second].second;
}

const std::vector<std::string>* service_domains(std::string_view id) {
  for (const auto& [key, domains] : service_domain_map()) {
    // The address leads into the static map, so it stays valid for the rest of the program.
    if (key == id) return &domains;
  }
  return nullptr;
}

std::vector<std::string> claude_service_domains() {
  const std::vector<std::string>* domains = service_domains("claude");
  return domains == nullptr ? std::vector<std::string>() : *domains;
}

const std::unordered_set<std::string>& category_ids() {
  static const auto ids = [] {
    std::unordered_set<std::string> out;
    const json::Value* categories = load_service_catalog().get("categories");
    if (categories == nullptr || !categories->is_array()) return out;
    for (const json::Value& category : categories->as_array()) {
      const json::Value* id = category.get("id");
      if (id != nullptr && id->is_string()) out.insert(id->as_string());
    }
    return out;
  }();
  return ids;
}

const OrderedTextMap& domain_service_ids() {
  static const auto table = [] {
    OrderedTextMap out;
    for (const auto& [id, domains] : service_domain_map()) {
      // A domain listed by two services keeps its first position but takes the id of the later
      // service, as insert overwrites the value.
      for (const std::string& domain : domains) out.insert(domain, id);
    }
    // These two come after the loop so that they win: a host that a service already lists would
    // keep its place and change to the id given here.
    out.insert(build_values::claude_code_docs_host, "claude-code");
    out.insert(build_values::codex_cloud_host, "codex");
    return out;
  }();
  return table;
}

const OrderedTextMap& client_executable_kinds() {
  static const auto table = [] {
    // The kind is the product a program belongs to, not its file name: openai.exe counts as codex.
    // The spellings are lowered on insertion, so callers must look up a name lowered the same way.
    const std::pair<const char*, std::vector<const char*>> rows[] = {
        {"claude", {"Claude.exe", "ClaudeSetup.exe", "Claude Setup.exe", "claude"}},
        {"openai", {"ChatGPT.exe", "ChatGPT"}},
        {"codex", {"Codex.exe", "codex", "openai.exe", "openai", "gptcli.exe", "gptcli", "gpt-cli.exe", "gpt-cli"}},
        {"antigravity", {"Antigravity.exe", "Antigravity IDE.exe", "Antigravity", "agy.exe", "agy"}},
    };
    OrderedTextMap out;
    for (const auto& [kind, names] : rows) {
      for (const char* name : names) out.insert(full_lowercase(name), kind);
    }
    return out;
  }();
  return table;
}

const std::unordered_set<std::string_view>& chrome_probe_countries() {
  static const auto codes = [] {
    std::unordered_set<std::string_view> out;
    std::string_view rest = kCountryCodes;
    while (!rest.empty()) {
      std::size_t start = rest.find_first_not_of(" \t\r\n");
      // The literal ends in a newline, so after the last code only whitespace is left; without
      // this test the npos would reach substr.
      if (start == std::string_view::npos) break;
      // A last code with no whitespace after it would give npos, which min turns into the end of
      // the text.
      std::size_t end = std::min(rest.find_first_of(" \t\r\n", start), rest.size());
      out.insert(rest.substr(start, end - start));
      // The end counts from the front of rest, so this drops the leading whitespace and the code
      // together: "\nAD AE" has start 1 and end 3 and leaves " AE".
      rest.remove_prefix(end);
    }
    return out;
  }();
  return codes;
}

std::set<std::string> catalog_category_ids() {
  const auto& ids = category_ids();
  return std::set<std::string>(ids.begin(), ids.end());
}

namespace {

// "*" stands for any run of characters; everything else matches itself.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Only the latest star is remembered. On a mismatch its run grows by one character and matching
  // resumes after it, so no recursion is needed.
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    // The star is tested before equality, so it stays a wildcard even where the label itself holds
    // a "*".
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match nothing, so "ci*" accepts "ci"; any other leftover pattern character is a
  // failure.
  return p == pattern.size();
}

}  // namespace

bool domain_rule_matches(std::string_view kind, std::string_view value, std::string_view host) {
  if (kind == "DOMAIN") return host == value;
  if (kind == "DOMAIN-SUFFIX") {
    // The size test keeps the index below from wrapping. The dot test rejects "notclaude.ai" for
    // "claude.ai": the character at 12 - 9 - 1 = 2 is "t".
    return host == value || (host.size() > value.size() && host.ends_with(value) &&
                             host[host.size() - value.size() - 1] == '.');
  }
  if (kind != "DOMAIN-WILDCARD") return false;
  for (;;) {
    std::size_t v = value.find('.'), h = host.find('.');
    // Both sides must run out of labels together. For "*.claude.ai" against "claude.ai" the star
    // takes "claude", then "claude.ai" meets "ai", and only one of them still has a dot.
    if ((v == std::string_view::npos) != (h == std::string_view::npos)) return false;
    if (!label_matches(value.substr(0, v), host.substr(0, h))) return false;
    if (v == std::string_view::npos) return true;
    value.remove_prefix(v + 1);
    host.remove_prefix(h + 1);
  }
}

}  // namespace tarvel::settings
