/*
 * Lower-cases UTF-8 text by the full Unicode rules: pure ASCII takes a short path, and other text
 * is turned into UTF-16, passed through ICU and rebuilt as UTF-8. When ICU reports a failure, the
 * project's own to_lower gives the answer, so the caller gets a text in either case.
 */
#include "desktop/settings/full_lower.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

#include "common/text/unicode.h"

namespace tarvel::settings {

std::string full_lowercase(std::string_view text) {
  if (text::is_ascii(text)) return text::ascii_lower(text);

  std::vector<UChar> utf16;
  utf16.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    text::CodePoint cp = text::decode_utf8(text, i);
    i += cp.length;
    if (cp.value >= 0x10000) {
      // A code point above U+FFFF takes two units: U+1F600 leaves v = 0xF600, which gives 0xD83D
      // and 0xDE00.
      char32_t v = cp.value - 0x10000;
      utf16.push_back(static_cast<UChar>(0xD800 + (v >> 10)));
      utf16.push_back(static_cast<UChar>(0xDC00 + (v & 0x3FF)));
    } else {
      utf16.push_back(static_cast<UChar>(cp.value));
    }
  }
  // Lower-casing grows a text by at most three times (U+0130 gives two units).
  std::vector<UChar> lower(utf16.size() * 3 + 1);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(),
                           static_cast<int32_t>(utf16.size()), "", &status);
  if (U_FAILURE(status)) return text::to_lower(text);

  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    char32_t c = lower[static_cast<std::size_t>(i)];
    // The bound on i + 1 keeps the read of the low unit within what ICU wrote.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
      char32_t low = lower[static_cast<std::size_t>(i) + 1];
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    }
    text::append_utf8(out, c);
  }
  return out;
}

}  // namespace tarvel::settings
