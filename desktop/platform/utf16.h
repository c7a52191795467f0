// UTF-16 as the Windows-facing formats store text: little-endian units, surrogate pairs
// for characters outside the basic plane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::platform {

// The text's UTF-16LE bytes (no byte-order mark, no terminator); bytes that are not
// UTF-8 count as U+FFFD.
std::vector<std::uint8_t> utf16le_bytes(std::string_view text);
// Its length in UTF-16 units: characters outside the basic plane count two.
std::size_t utf16_length(std::string_view text);
// Units to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string utf8_from_utf16(const char16_t* units, std::size_t count);

}  // namespace tarvel::platform
