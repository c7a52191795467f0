// The window's background colour for the page's saved theme.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace tarvel::shell {

// "#rrggbb" for the theme member of the interface preferences (`system` when there is none);
// `system_dark` tells whether the desktop prefers a dark theme.
std::string theme_background_for(const json::Value& ui_preferences, const std::function<bool()>& system_dark);

// A colour text as the window takes it: leading "#"s skipped, up to 32 bits of hexadecimal
// with an optional "+" (red, green, blue in the low 24 bits); none on anything else.
std::optional<std::uint32_t> parse_theme_colour(std::string_view text);

// The desktop's colour-scheme setting asks for dark (false when it cannot be read).
bool desktop_prefers_dark();

}  // namespace tarvel::shell
