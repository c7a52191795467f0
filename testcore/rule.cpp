#include "testcore/rule.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace tarvel::testcore {
namespace {

using Sets = std::map<std::string, std::shared_ptr<const RuleSet>>;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

std::vector<std::string> split_on(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    out.push_back(trim(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start)));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool ends_with_label(std::string_view host, std::string_view suffix) {
  return host.size() > suffix.size() && host.substr(host.size() - suffix.size()) == suffix &&
         host[host.size() - suffix.size() - 1] == '.';
}

bool in_prefix(const text::IpPrefix& p, const text::IpAddress& a) {
  if (p.address.v6 != a.v6) return false;
  int full = p.bits / 8, rest = p.bits % 8;
  for (int i = 0; i < full; ++i) {
    if (p.address.bytes[i] != a.bytes[i]) return false;
  }
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (p.address.bytes[full] & mask) == (a.bytes[full] & mask);
}

std::optional<int> port_number(std::string_view s) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int v = std::stoi(std::string(s));
  if (v > 65535) return std::nullopt;
  return v;
}

// The conditions inside "((A,a),(B,b))", each without its own parentheses.
std::expected<std::vector<std::string>, std::string> logic_parts(std::string_view payload) {
  auto bad = [&] { return std::unexpected(fmt::format("invalid logic payload \"{}\"", payload)); };
  std::string_view p = payload;
  if (p.size() < 2 || p.front() != '(' || p.back() != ')') return bad();
  p = p.substr(1, p.size() - 2);
  std::vector<std::string> parts;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < p.size() && std::isspace(static_cast<unsigned char>(p[i]))) ++i;
  };
  while (true) {
    skip_space();
    if (i >= p.size() || p[i] != '(') return bad();
    int depth = 0;
    std::size_t start = i;
    for (; i < p.size(); ++i) {
      if (p[i] == '\\') {
        ++i;
        continue;
      }
      if (p[i] == '(') ++depth;
      if (p[i] == ')' && --depth == 0) break;
    }
    if (i >= p.size()) return bad();
    parts.push_back(std::string(p.substr(start + 1, i - start - 1)));
    ++i;
    skip_space();
    if (i == p.size()) return parts;
    if (p[i] != ',') return bad();
    ++i;
  }
}

struct KindName {
  std::string_view kind;
  std::string_view word;
};
constexpr std::array<KindName, 36> kKindNames = {{
    {"DOMAIN", "Domain"},           {"DOMAIN-SUFFIX", "DomainSuffix"},     {"DOMAIN-KEYWORD", "DomainKeyword"},
    {"DOMAIN-REGEX", "DomainRegex"}, {"DOMAIN-WILDCARD", "DomainWildcard"}, {"GEOSITE", "GeoSite"},
    {"GEOIP", "GeoIP"},             {"SRC-GEOIP", "SrcGeoIP"},             {"IP-ASN", "IPASN"},
    {"SRC-IP-ASN", "SrcIPASN"},     {"IP-CIDR", "IPCIDR"},                 {"IP-CIDR6", "IPCIDR"},
    {"SRC-IP-CIDR", "SrcIPCIDR"},   {"IP-SUFFIX", "IPSuffix"},             {"SRC-IP-SUFFIX", "SrcIPSuffix"},
    {"SRC-PORT", "SrcPort"},        {"DST-PORT", "DstPort"},               {"IN-PORT", "InPort"},
    {"IN-USER", "InUser"},          {"IN-NAME", "InName"},                 {"IN-TYPE", "InType"},
    {"PROCESS-NAME", "ProcessName"}, {"PROCESS-PATH", "ProcessPath"},      {"PROCESS-NAME-REGEX", "ProcessNameRegex"},
    {"PROCESS-PATH-REGEX", "ProcessPathRegex"}, {"RULE-SET", "RuleSet"},   {"NETWORK", "Network"},
    {"DSCP", "DSCP"},               {"UID", "Uid"},                        {"SUB-RULE", "SubRules"},
    {"MATCH", "Match"},             {"AND", "AND"},                        {"OR", "OR"},
    {"NOT", "NOT"},                 {"TARVEL-VERDICT", "TarvelVerdict"},   {"SCRIPT", "Script"},
}};

std::expected<Condition, std::string> build(std::string type, std::string payload, const std::vector<std::string>& params,
                                            const Sets& sets) {
  Condition c;
  c.type = std::move(type);
  c.payload = std::move(payload);
  c.no_resolve = std::find(params.begin(), params.end(), "no-resolve") != params.end();
  const std::string& t = c.type;
  const std::string& p = c.payload;
  if (t == "MATCH") return std::unexpected("MATCH is not a condition");
  if (t == "AND" || t == "OR" || t == "NOT") {
    auto parts = logic_parts(p);
    if (!parts) return std::unexpected(parts.error());
    if (t == "NOT" && parts->size() != 1) return std::unexpected(fmt::format("NOT takes one condition: \"{}\"", p));
    for (const auto& part : *parts) {
      auto child = parse_condition(part, sets);
      if (!child) return std::unexpected(child.error());
      c.children.push_back(std::move(*child));
    }
    return c;
  }
  if (t == "DOMAIN" || t == "DOMAIN-SUFFIX" || t == "DOMAIN-KEYWORD") {
    if (p.empty()) return std::unexpected(fmt::format("{}: empty payload", t));
    c.words.push_back(lower(p));
  } else if (t == "DOMAIN-REGEX" || t == "PROCESS-PATH-REGEX" || t == "PROCESS-NAME-REGEX") {
    auto re = text::Regex::compile(p);
    if (!re) return std::unexpected(fmt::format("{}: invalid pattern \"{}\": {}", t, p, re.error()));
    c.regex = std::make_shared<const text::Regex>(std::move(*re));
  } else if (t == "IP-CIDR" || t == "IP-CIDR6") {
    auto prefix = text::parse_ip_prefix(p);
    if (!prefix) return std::unexpected(fmt::format("{}: invalid prefix \"{}\"", t, p));
    c.prefixes.push_back(prefix->masked());
  } else if (t == "NETWORK") {
    std::string n = lower(p);
    if (n != "tcp" && n != "udp") return std::unexpected(fmt::format("NETWORK: invalid network \"{}\"", p));
    c.words.push_back(n);
  } else if (t == "DST-PORT") {
    for (const auto& part : split_on(p, '/')) {
      auto dash = part.find('-');
      auto a = port_number(trim(part.substr(0, dash)));
      auto b = dash == std::string::npos ? a : port_number(trim(part.substr(dash + 1)));
      if (!a || !b || *a > *b) return std::unexpected(fmt::format("DST-PORT: invalid port \"{}\"", p));
      c.ports.emplace_back(*a, *b);
    }
  } else if (t == "IN-NAME") {
    if (p.empty()) return std::unexpected("IN-NAME: empty payload");
    c.words.push_back(p);
  } else if (t == "IN-TYPE") {
    for (const auto& w : split_on(p, '/')) {
      if (w.empty()) return std::unexpected(fmt::format("IN-TYPE: invalid type \"{}\"", p));
      c.words.push_back(lower(w));
    }
  } else if (t == "RULE-SET") {
    auto it = sets.find(p);
    if (it == sets.end()) return std::unexpected(fmt::format("rule set \"{}\" not found", p));
    c.set = it->second;
  } else if (t == "TARVEL-VERDICT") {
    // The argument names a file of the verdict cache, so it stays one plain word.
    if (p.empty() || p.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") !=
                         std::string::npos) {
      return std::unexpected(fmt::format("TARVEL-VERDICT: invalid verdict \"{}\"", p));
    }
  }
  return c;
}

bool domain_matches_entry(std::string_view host, std::string_view entry) {
  if (entry.starts_with("+.")) {
    std::string_view base = entry.substr(2);
    return host == base || ends_with_label(host, base);
  }
  if (entry.starts_with(".")) return ends_with_label(host, entry.substr(1));
  if (entry.starts_with("*.")) {
    std::string_view base = entry.substr(2);
    if (!ends_with_label(host, base)) return false;
    std::string_view label = host.substr(0, host.size() - base.size() - 1);
    return !label.empty() && label.find('.') == std::string_view::npos;
  }
  return host == entry;
}

}  // namespace

const std::optional<text::IpAddress>& ConnectionFacts::address(bool may_resolve) {
  static const std::optional<text::IpAddress> none;
  if (ip) return ip;
  if (!may_resolve || host.empty() || !resolve) return none;
  if (!resolved) {
    resolved = true;
    ip = resolve(host);
  }
  return ip;
}

std::vector<std::string> split_rule_fields(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      cur.push_back(c);
      cur.push_back(line[++i]);
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  out.push_back(cur);
  return out;
}

std::expected<Condition, std::string> parse_condition(std::string_view text, const Sets& sets) {
  auto fields = split_rule_fields(text);
  for (auto& f : fields) f = trim(f);
  if (fields.size() < 2 || fields[0].empty()) return std::unexpected(fmt::format("invalid condition \"{}\"", text));
  std::vector<std::string> params(fields.begin() + 2, fields.end());
  return build(upper(fields[0]), fields[1], params, sets);
}

std::expected<RuleSpec, std::string> parse_rule_line(std::string_view line, const Sets& sets) {
  auto fields = split_rule_fields(line);
  for (auto& f : fields) f = trim(f);
  RuleSpec r;
  r.type = fields.empty() ? std::string() : upper(fields[0]);
  if (r.type == "MATCH" && fields.size() >= 2) {
    r.target = fields[1];
    r.condition.type = "MATCH";
    return r;
  }
  if (r.type == "MATCH" || r.type.empty() || fields.size() < 3) return std::unexpected(fmt::format("invalid rule \"{}\"", line));
  r.payload = fields[1];
  r.target = fields[2];
  std::vector<std::string> params(fields.begin() + 3, fields.end());
  auto c = build(r.type, r.payload, params, sets);
  if (!c) return std::unexpected(c.error());
  r.condition = std::move(*c);
  return r;
}

bool domain_set_matches(const RuleSet& set, std::string_view host) {
  if (host.empty()) return false;
  for (const auto& entry : set.domains) {
    if (domain_matches_entry(host, entry)) return true;
  }
  return false;
}

bool condition_matches(const Condition& c, ConnectionFacts& f) {
  const std::string& t = c.type;
  if (t == "MATCH") return true;
  if (t == "AND") {
    return std::all_of(c.children.begin(), c.children.end(), [&](const Condition& k) { return condition_matches(k, f); });
  }
  if (t == "OR") {
    return std::any_of(c.children.begin(), c.children.end(), [&](const Condition& k) { return condition_matches(k, f); });
  }
  if (t == "NOT") return !condition_matches(c.children.front(), f);
  if (t == "DOMAIN") return !f.host.empty() && f.host == c.words.front();
  if (t == "DOMAIN-SUFFIX") {
    const std::string& s = c.words.front();
    return !f.host.empty() && (f.host == s || ends_with_label(f.host, s));
  }
  if (t == "DOMAIN-KEYWORD") return !f.host.empty() && f.host.find(c.words.front()) != std::string::npos;
  if (t == "DOMAIN-REGEX") return !f.host.empty() && c.regex->contains_match(f.host);
  if (t == "IP-CIDR" || t == "IP-CIDR6") {
    const auto& a = f.address(!c.no_resolve);
    return a && in_prefix(c.prefixes.front(), *a);
  }
  if (t == "NETWORK") return f.network == c.words.front();
  if (t == "DST-PORT") {
    return std::any_of(c.ports.begin(), c.ports.end(), [&](const auto& r) { return f.port >= r.first && f.port <= r.second; });
  }
  if (t == "IN-NAME") return f.inbound_name == c.words.front();
  if (t == "IN-TYPE") return std::find(c.words.begin(), c.words.end(), lower(f.inbound_type)) != c.words.end();
  if (t == "RULE-SET") {
    const RuleSet& s = *c.set;
    if (s.behavior == "domain") return domain_set_matches(s, f.host);
    if (s.behavior == "ipcidr") {
      const auto& a = f.address(!c.no_resolve);
      return a && std::any_of(s.prefixes.begin(), s.prefixes.end(), [&](const auto& p) { return in_prefix(p, *a); });
    }
    return std::any_of(s.rules.begin(), s.rules.end(), [&](const Condition& k) { return condition_matches(k, f); });
  }
  if (t == "TARVEL-VERDICT") {
    if (!f.verdicts) return false;
    std::string subject = !f.host.empty() ? f.host : (f.ip ? f.ip->to_string() : std::string());
    if (subject.empty()) return false;
    for (const auto& d : f.verdicts(c.payload)) {
      if (subject == d || ends_with_label(subject, d)) return true;
    }
    return false;
  }
  // Process rules need the connection's program, which this core never learns; kinds it
  // does not know never match either.
  return false;
}

std::string rule_word(std::string_view type) {
  std::string t = upper(type);
  for (const auto& k : kKindNames) {
    if (k.kind == t) return std::string(k.word);
  }
  std::string out;
  bool start = true;
  for (char c : type) {
    if (c == '-') {
      start = true;
      continue;
    }
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(static_cast<char>(start ? std::toupper(u) : std::tolower(u)));
    start = false;
  }
  return out;
}

std::string rule_record_payload(const Condition& c) {
  if (c.type != "AND" && c.type != "OR" && c.type != "NOT") {
    if (c.type == "DOMAIN" || c.type == "DOMAIN-SUFFIX" || c.type == "DOMAIN-KEYWORD") return c.words.front();
    return c.payload;
  }
  std::vector<std::string> parts;
  for (const auto& k : c.children) parts.push_back(fmt::format("({},{})", rule_word(k.type), rule_record_payload(k)));
  if (c.type == "NOT") return fmt::format("(!{})", parts.front());
  return fmt::format("({})", fmt::join(parts, c.type == "AND" ? " && " : " || "));
}

}  // namespace tarvel::testcore
