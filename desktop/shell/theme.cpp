/*
 * Picks a window background from the saved theme name and turns a colour text into a number.
 * Missing or non-string themes count as "system", while unknown names get the light colour.
 */
#include "desktop/shell/theme.h"

namespace tarvel::shell {

std::string theme_background_for(const json::Value& ui_preferences, const std::function<bool()>& system_dark) {
  std::string theme = "system";
  if (const json::Value* member = ui_preferences.is_object() ? ui_preferences.as_object().find("theme") : nullptr;
      member != nullptr && member->is_string()) {
    theme = member->as_string();
  }
  if (theme == "dark") return "#13141b";
  if (theme == "pink") return "#fcf4f7";
  if (theme == "claude") return "#f7f4ed";
  // The desktop is asked only here, so a fixed theme costs no settings lookup.
  if (theme == "system") return system_dark() ? "#13141b" : "#f6f7fb";
  return "#f6f7fb";
}

std::optional<std::uint32_t> parse_theme_colour(std::string_view text) {
  while (text.starts_with('#')) text.remove_prefix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Checked after each digit, so the 64-bit value cannot overflow: "ffffffff" passes,
    // "100000000" fails at its ninth digit.
    if (value > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace tarvel::shell
