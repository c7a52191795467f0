// Small Unicode helpers over UTF-8 text: code point walking, white space, simple lower-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvel::text {

// One code point read from UTF-8; an invalid byte reads as U+FFFD of length 1.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
CodePoint decode_utf8(std::string_view text, std::size_t at);
void append_utf8(std::string& out, char32_t c);

std::size_t code_point_count(std::string_view text);
bool is_ascii(std::string_view text);
bool is_valid_utf8(std::string_view text);
// Each byte that does not belong to a valid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// White space as the JSON-reading programs see it: ASCII space, tab, line ends, vertical
// tab, form feed, U+0085, U+00A0 and the Unicode White_Space separators.
bool is_space(char32_t c);
// A letter or a digit in the Unicode sense.
bool is_alphanumeric(char32_t c);
std::string_view trim_space(std::string_view text);

// Each code point through its simple lower-case mapping (no locale, no special casing).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Python's str.upper(): full case mapping without a locale ("ß" gives "SS"); stray bytes kept.
std::string py_upper(std::string_view text);
// Python's str.lower(): full case mapping without a locale ("İ" gives "i̇", a final "Σ" gives
// "ς"); stray bytes kept.
std::string py_lower(std::string_view text);
std::string ascii_lower(std::string_view text);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool is_printable(char32_t c);
// Text in double quotes with backslash escapes for quotes, backslashes, characters that
// cannot be printed and bytes that are not UTF-8 ("%q" of the service's messages).
std::string go_quote(std::string_view text);

}  // namespace tarvel::text
