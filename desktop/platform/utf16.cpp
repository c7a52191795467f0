#include "desktop/platform/utf16.h"

#include "common/text/unicode.h"

namespace tarvel::platform {

namespace {

template <typename Unit>
void each_unit(std::string_view text, Unit unit) {
  for (std::size_t i = 0; i < text.size();) {
    text::CodePoint cp = text::decode_utf8(text, i);
    i += cp.length;
    if (cp.value >= 0x10000) {
      char32_t v = cp.value - 0x10000;
      unit(static_cast<char16_t>(0xD800 + (v >> 10)));
      unit(static_cast<char16_t>(0xDC00 + (v & 0x3ff)));
    } else {
      unit(static_cast<char16_t>(cp.value));
    }
  }
}

}  // namespace

std::vector<std::uint8_t> utf16le_bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 2);
  each_unit(text, [&](char16_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xff));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  });
  return out;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  each_unit(text, [&](char16_t) { ++n; });
  return n;
}

std::string utf8_from_utf16(const char16_t* units, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    text::append_utf8(out, c);
  }
  return out;
}

}  // namespace tarvel::platform
