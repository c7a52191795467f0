/*
 * Decides by exact name, JSON type and bounds whether a preference may be taken over.
 */
#include "desktop/settings/ui_preferences.h"

#include <algorithm>

namespace tarvel::settings {

bool valid_ui_preference(std::string_view name, const json::Value& value) {
  if (name == "theme") {
    static constexpr std::string_view themes[] = {"dark", "pink", "light", "system", "claude"};
    const std::string* s = value.if_string();
    return s != nullptr && std::find(std::begin(themes), std::end(themes), *s) != std::end(themes);
  }
  if (name == "sidebar_width") {
    // Each integer form is compared in its own signedness, so -5 fails the lower bound instead of
    // wrapping to a huge unsigned number.
    if (value.is_i64()) {
      return value.as_i64() >= static_cast<std::int64_t>(kSidebarWidthMin) &&
             value.as_i64() <= static_cast<std::int64_t>(kSidebarWidthMax);
    }
    return value.is_u64() && value.as_u64() >= kSidebarWidthMin && value.as_u64() <= kSidebarWidthMax;
  }
  if (name == "first_run_guide_dismissed") return value.is_bool();
  return false;
}

}  // namespace tarvel::settings
