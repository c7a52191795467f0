// Full Unicode lower-casing (the special mappings that give more than one character
// included), for names compared with fixed lower-case texts.
#pragma once

#include <string>
#include <string_view>

namespace tarvel::settings {

// Valid UTF-8 in, UTF-8 out; a stray byte is read as U+FFFD.
std::string full_lowercase(std::string_view text);

}  // namespace tarvel::settings
