/*
 * Builds a DNS section whose general resolvers carry a proxy group as a URL fragment, renders it
 * as YAML and splices it into existing configuration text. Resolvers for the proxy servers' own
 * names stay without the fragment, since the group can carry nothing until its servers are found.
 * Splicing works on lines rather than parsed YAML, so text outside the replaced block is copied
 * byte for byte.
 */
#include "desktop/import/dns_section.h"

#include <fmt/format.h>

#include <vector>

#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "common/yaml/writer.h"
#include "tarvel/build_values.h"

namespace tarvel::imports {

namespace {

// A name without '#' or '%' is used as it is, spaces and non-ASCII text included. Otherwise every
// byte outside letters, digits and "-._~" is escaped: "a b%" becomes "#a%20b%25".
std::string group_fragment(std::string_view group) {
  if (group.find_first_of("#%") == std::string_view::npos) return fmt::format("#{}", group);
  std::string out = "#";
  // Reading bytes as unsigned keeps UTF-8 bytes in the range 80 to FF, so each gives exactly two
  // hex digits.
  for (unsigned char c : group) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

json::Array resolvers(std::string_view suffix) {
  json::Array list;
  for (const char* url : build_values::public_doh_resolvers) list.emplace_back(fmt::format("{}{}", url, suffix));
  return list;
}

// A '#' means the resolver already carries a fragment, so a second one must not be added. Values
// that are not strings give false.
bool contains_hash(const json::Value& value) { return value.is_string() && value.as_string().find('#') != std::string::npos; }

// The policy entries that name plain resolvers for a domain, kept for proxy server names.
void copy_plain_policies(const json::Object& names, json::Object& policy) {
  for (const auto& [key, value] : names) {
    // A colon marks keys such as "geosite:x", which are not plain domain names.
    if (key.find(':') != std::string::npos) continue;
    if (value.is_string()) {
      if (contains_hash(value)) continue;
    } else if (value.is_array()) {
      const json::Array& list = value.as_array();
      if (list.empty()) continue;
      bool usable = true;
      for (const auto& item : list) usable = usable && item.is_string() && !contains_hash(item);
      if (!usable) continue;
    } else {
      continue;
    }
    // An entry already in the proxy server policy wins over one copied from the general policy.
    if (!policy.contains(key)) policy.push_back(key, value);
  }
}

// Splits after each line break that Python's splitlines knows, keeping the breaks.
std::vector<std::string_view> lines_with_breaks(std::string_view text) {
  // The views point into the given text, which must outlive them. Joined in order they give that
  // text back exactly, and the splice depends on this.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (c == '\r') {
      // A carriage return followed by a line feed is one break of two bytes; counting them apart
      // would create an extra blank line.
      length = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    } else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1C || c == 0x1D || c == 0x1E) {
      length = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      // C2 85 is the UTF-8 form of U+0085; the three-byte forms below are U+2028 and U+2029.
      length = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      length = 3;
    }
    if (length == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i + length - start));
    i += length;
    start = i;
  }
  // Keeps a last line that has no break; text that ends in a break adds no empty line.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Goes by code points, so wide Unicode spaces count as blank too. An empty line is blank, which
// lets the caller read the first character of any line that is not.
bool is_blank(std::string_view line) {
  for (std::size_t at = 0; at < line.size();) {
    text::CodePoint point = text::decode_utf8(line, at);
    if (!text::is_space(point.value) && point.value != 0x1C && point.value != 0x1D && point.value != 0x1E) return false;
    at += point.length;
  }
  return true;
}

// Indented lines, comments and "-" items at column zero still belong to the block, because YAML
// allows a list to sit at the same indent as its key. A line such as "rules:" ends it.
bool ends_block(std::string_view line) {
  if (is_blank(line)) return false;
  char first = line.front();
  return first != ' ' && first != '\t' && first != '#' && first != '-';
}

}  // namespace

json::Value build_dns_section(const json::Value& dns, std::string_view group, bool geosite) {
  const std::string fragment = group_fragment(group);
  // Works on a copy, and a value that is not an object starts from an empty section. Setting an
  // existing member keeps its place, so the file's member order survives.
  json::Object section = dns.is_object() ? dns.as_object() : json::Object{};
  section.set("enable", true);
  section.set("nameserver", resolvers(fragment));

  // An empty or false fallback is left as it stands. Otherwise each form becomes a list of texts:
  // a string gives one item, an object gives its keys, and a number gives its text.
  if (const json::Value* fallback = section.find("fallback"); json::truthy(fallback)) {
    json::Array texts;
    if (fallback->is_string()) {
      texts.emplace_back(fallback->as_string());
    } else if (fallback->is_array()) {
      for (const auto& item : fallback->as_array()) texts.emplace_back(text::py_str(item));
    } else if (fallback->is_object()) {
      for (const auto& [key, value] : fallback->as_object()) texts.emplace_back(key);
    } else {
      texts.emplace_back(text::py_str(*fallback));
    }
    for (auto& item : texts) {
      // With group P, "a#x" stays as it is and "5" becomes "5#P".
      if (!contains_hash(item)) item = json::Value(item.as_string() + fragment);
    }
    section.set("fallback", std::move(texts));
  }

  // The program's own resolvers for proxy server names stay when it has any.
  if (!json::truthy(section.find("proxy-server-nameserver"))) {
    const json::Value* existing = section.find("proxy-server-nameserver-policy");
    // Starts from the program's own policy, so the entries copied next can only add names to it.
    json::Object policy = existing != nullptr && existing->is_object() ? existing->as_object() : json::Object{};
    if (const json::Value* names = section.find("nameserver-policy"); names != nullptr && names->is_object()) {
      copy_plain_policies(names->as_object(), policy);
    }
    if (!policy.empty()) {
      section.set("proxy-server-nameserver-policy", std::move(policy));
      // Plain resolvers for bootstrap lookups are added only together with a policy, and only
      // where the section has none.
      if (!json::truthy(section.find("default-nameserver"))) section.set("default-nameserver", resolvers(""));
    }
    section.set("proxy-server-nameserver", resolvers(""));
  }

  if (geosite) {
    const json::Value* existing = section.find("nameserver-policy");
    json::Object names = existing != nullptr && existing->is_object() ? existing->as_object() : json::Object{};
    // The nameserver member was set above, so the lookup cannot be null here. An existing entry
    // under this key keeps its own value.
    if (!names.contains("geosite:cn,private")) names.push_back("geosite:cn,private", *section.find("nameserver"));
    section.set("nameserver-policy", std::move(names));
  }
  return section;
}

std::string render_dns_block(const json::Value& section) {
  return yaml::yaml_dump(json::Object{{"dns", section}});
}

std::string replace_dns_block(std::string_view text, std::string_view block) {
  std::string fresh(block);
  // The closing newline keeps the next key of the file from joining the last line of the block.
  if (fresh.empty() || fresh.back() != '\n') fresh += '\n';
  const std::vector<std::string_view> lines = lines_with_breaks(text);
  std::size_t header = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Matches at column zero only: "dns: {}" is a header, while "  dns:" and "dns-hijack:" are
    // not. The search stops at the first match, so a later duplicate stays in the text.
    if (lines[i].starts_with("dns:")) {
      header = i;
      break;
    }
  }
  if (header == lines.size()) {
    std::string out(text);
    // Without this, "a: 1" with no final newline would run straight into "dns:".
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + fresh;
  }
  // The header line always goes, even when its value is on the same line. Blank lines and
  // column-zero comments after it are removed with the block, up to the next line that ends it.
  std::size_t end = header + 1;
  while (end < lines.size() && !ends_block(lines[end])) ++end;
  std::string out;
  for (std::size_t i = 0; i < header; ++i) out += lines[i];
  out += fresh;
  for (std::size_t i = end; i < lines.size(); ++i) out += lines[i];
  return out;
}

}  // namespace tarvel::imports
