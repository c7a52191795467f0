#include "desktop/checks/browser/report_values.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/text/py_str.h"
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/leak/ip_details.h"

namespace tarvel::checks {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the UTF-8 sequence at `at` and its scalar value; a stray byte counts as
// one character that is not white space.
std::pair<std::size_t, char32_t> decode_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return {1, 0xFFFD};
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {1, 0xFFFD};
    value = (value << 6) | (next & 0x3F);
  }
  return {length, value};
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    const auto [length, c] = decode_at(text, 0);
    if (!is_unicode_space(c)) break;
    text.remove_prefix(length);
  }
  // From the back: find the start of the last character by skipping continuation bytes.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto [length, c] = decode_at(text, start);
    if (start + length != text.size() || !is_unicode_space(c)) break;
    text.remove_suffix(length);
  }
  return text;
}

bool is_multicast(const text::IpAddress& address) {
  return address.v6 ? address.bytes[0] == 0xFF : (address.bytes[0] & 0xF0) == 0xE0;
}

}  // namespace

std::string canonical_ip_text(const json::Value* value, bool v6_only) {
  const std::string shown = text::py_str_optional(value);
  const std::optional<text::IpAddress> address = leak_ip_text(trim_unicode_space(shown));
  if (!address || (v6_only && !address->v6)) return {};
  return standard_ip_text(*address);
}

std::vector<std::string> unique_public_ips(const json::Value* value) {
  std::vector<std::string> kept;
  if (value == nullptr || !value->is_array()) return kept;
  for (const json::Value& element : value->as_array()) {
    const std::optional<text::IpAddress> address = leak_ip_text(text::py_str(element));
    if (!address || !is_global_ip(*address) || is_multicast(*address)) continue;
    std::string shown = standard_ip_text(*address);
    if (std::find(kept.begin(), kept.end(), shown) == kept.end()) kept.push_back(std::move(shown));
  }
  return kept;
}

}  // namespace tarvel::checks
