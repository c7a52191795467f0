/*
 * Turns a JSON value into a port by reducing each accepted kind to one number and passing it to a
 * single range test. Text is stripped and read digit by digit first. Input that cannot be read is
 * sent on as 0, which is out of range, so it gets the same refusal as a number that is too large.
 */
#include "desktop/settings/parse_port.h"

#include <cmath>
#include <string_view>

namespace tarvel::settings {

namespace {

// The test comes before the cast because converting a floating value that does not fit the target
// type is undefined. The wide parameter lets negative and 64-bit input arrive without wrapping.
std::expected<std::uint16_t, AppError> in_range(long double n) {
  if (n >= 1 && n <= 65535) return static_cast<std::uint16_t>(n);
  return std::unexpected(AppError::refused(kPortRangeMessage));
}

// Length of the white space character at s[i] as str.strip() removes it, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  // Bytes past the end read as 0, so a sequence cut short matches nothing.
  auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white space character that ends s, or 0.
std::size_t space_before(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // The match must reach exactly to the end. For U+00A0 (c2 a0), n = 1 sees a0 alone and fails,
    // then n = 2 matches.
    if (space_at(s, s.size() - n) == n) return n;
  }
  return 0;
}

std::expected<std::uint16_t, AppError> from_text(std::string_view s) {
  for (std::size_t n; !s.empty() && (n = space_at(s, 0)) > 0;) s.remove_prefix(n);
  for (std::size_t n; !s.empty() && (n = space_before(s)) > 0;) s.remove_suffix(n);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return in_range(0);
  long double n = 0;
  bool after_digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      // Saturate well above the range; only the range test follows.
      n = std::min<long double>(n * 10 + (c - '0'), 1e6L);
      after_digit = true;
    } else if (c == '_' && after_digit) {
      // Clearing the flag refuses a second underscore in a row, and a trailing one after the loop:
      // "1_000" gives 1000, "1__0" and "1_" are refused.
      after_digit = false;
    } else {
      return in_range(0);
    }
  }
  if (!after_digit) return in_range(0);
  return in_range(negative ? -n : n);
}

}  // namespace

std::expected<std::uint16_t, AppError> parse_port(const json::Value* value) {
  if (value == nullptr) return in_range(0);
  switch (value->kind()) {
    case json::Kind::Bool: return in_range(value->as_bool() ? 1 : 0);
    case json::Kind::U64: return in_range(static_cast<long double>(value->as_u64()));
    case json::Kind::I64: return in_range(static_cast<long double>(value->as_i64()));
    case json::Kind::Double: {
      double d = value->as_double();
      if (!std::isfinite(d)) return in_range(0);
      // Truncating before the range test matters at the top: 65535.9 becomes 65535 and is
      // accepted.
      return in_range(std::trunc(d));
    }
    case json::Kind::String: return from_text(value->as_string());
    default: return in_range(0);
  }
}

}  // namespace tarvel::settings
