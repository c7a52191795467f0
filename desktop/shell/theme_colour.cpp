/*
 * Reads a hexadecimal colour text into 32 bits, digit by digit, giving none for empty, malformed
 * or too large input.
 */
#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/shell/main_window.h"

namespace tarvel::shell {

std::optional<std::uint32_t> parse_theme_colour(std::string_view text) {
  while (text.starts_with('#')) text.remove_prefix(1);
  // One "+" is skipped, and only after the "#"s: "#+ff" gives 255, "+#ff" gives none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace tarvel::shell
