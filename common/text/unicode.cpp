/*
 * Most helpers here share one walk: decode_utf8 gives the code point at an offset and its length,
 * and the loop moves on by that length. U+FFFD with length 1 marks a byte that is not valid UTF-8,
 * whereas a real U+FFFD takes three bytes, so code that treats stray bytes apart tests both value
 * and length. Case mapping comes in two forms: one code point to one, or whole runs through ICU's
 * string functions, where a character may become several.
 */
#include "common/text/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <string>

#include <fmt/format.h>

#include "common/log/log.h"

namespace tarvel::text {

// Counts decoding steps, so the cut sequence E4 B8 counts as 2.
std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_utf8(s, i).length) ++n;
  return n;
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool is_space(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops before U+200B, the zero width space, which does not count as white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Walks forward once, noting where the first character that is not white space begins and where
// the last one ends. For " a b " begin is 1 and end finishes at 4, so the inner space stays. The
// result is a view into s and lives no longer than its bytes.
std::string_view trim_space(std::string_view s) {
  // The size stands for nothing found yet, as no character can begin there.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    CodePoint cp = decode_utf8(s, i);
    // A stray byte decodes as U+FFFD of length 1 and is never white space.
    if (!is_space(cp.value)) {
      if (begin == s.size()) begin = i;
      end = i + cp.length;
    }
    i += cp.length;
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

bool is_alphanumeric(char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }

namespace {

// Simple (one code point to one) case mapping; ASCII by hand, stray bytes kept as they are.
std::string map_case(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    CodePoint cp = decode_utf8(s, i);
    if (cp.value < 0x80) {
      char c = s[i];
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      out.push_back(c);
    } else if (cp.value == 0xFFFD && cp.length == 1) {
      out.push_back(s[i]);
    } else {
      auto c = static_cast<UChar32>(cp.value);
      // The mapped character may take another number of bytes: U+0130 has two and its simple lower
      // case i has one.
      append_utf8(out, static_cast<char32_t>(upper ? u_toupper(c) : u_tolower(c)));
    }
    i += cp.length;
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) { return map_case(s, false); }

std::string to_upper(std::string_view s) { return map_case(s, true); }

namespace {

// Collects valid text as UTF-16 in run, the form ICU's string functions take, and appends the
// mapped run to out as UTF-8. A stray byte first flushes the run, which keeps the order: for a,
// FF, ß the a is mapped, FF is copied, and ß is mapped last.
std::string py_case(std::string_view s, bool to_upper_case) {
  std::string out;
  out.reserve(s.size());
  std::u16string run;
  // Each run of valid code points goes through ICU's root-locale mapping at once, so that a
  // mapping that looks at its neighbours (the final sigma) sees them.
  auto flush = [&] {
    if (run.empty()) return;
    // A full mapping can turn one UTF-16 unit into three, as the upper case of ΐ does. A buffer of
    // only the run's size could be too short, and ICU would then report a failure, which is fatal
    // below. Despite its name it also holds lower-case results.
    std::u16string upper(run.size() * 3 + 4, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = to_upper_case ? u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), run.data(),
                                                  static_cast<int32_t>(run.size()), "", &status)
                                   : u_strToLower(upper.data(), static_cast<int32_t>(upper.size()), run.data(),
                                                  static_cast<int32_t>(run.size()), "", &status);
    if (U_FAILURE(status)) tarvel::fatal("ICU could not map the case of a text");
    // No step in the loop header, because U16_NEXT moves i itself, by two units for a surrogate
    // pair.
    for (int32_t i = 0; i < length;) {
      UChar32 c;
      U16_NEXT(upper.data(), i, length, c);
      append_utf8(out, static_cast<char32_t>(c));
    }
    run.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    CodePoint cp = decode_utf8(s, i);
    if (cp.value == 0xFFFD && cp.length == 1) {
      flush();
      out.push_back(s[i]);
    } else if (cp.value < 0x10000) {
      run.push_back(static_cast<char16_t>(cp.value));
    } else {
      // Splits a code point above U+FFFF into a surrogate pair. 0xD7C0 is 0xD800 less 0x40, which
      // takes off the 0x10000 offset in the same addition. For U+10428 the shift gives 0x41 and so
      // 0xD801, and the low ten bits 0x28 give 0xDC28.
      run.push_back(static_cast<char16_t>(0xD7C0 + (cp.value >> 10)));
      run.push_back(static_cast<char16_t>(0xDC00 | (cp.value & 0x3FF)));
    }
    i += cp.length;
  }
  // The last run has no stray byte after it to flush it.
  flush();
  return out;
}

}  // namespace

std::string py_upper(std::string_view s) { return py_case(s, true); }

std::string py_lower(std::string_view s) { return py_case(s, false); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of a multi-byte character are 0x80 or above and so never fall in this range: ÄBC gives
    // Äbc.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_printable(char32_t c) {
  // The space needs its own test, because its category, space separator, is not in the list below.
  // U+00A0 has the same category and is refused.
  if (c == ' ') return true;
  if (c > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION: case U_OTHER_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

std::string go_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    CodePoint cp = decode_utf8(s, i);
    if (cp.value == 0xFFFD && cp.length == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    char32_t c = cp.value;
    i += cp.length;
    switch (c) {
      // The continue belongs to the for loop, and i has already moved past this character, so the
      // code after the switch is skipped.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (is_printable(c)) {
      append_utf8(out, c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
  }
  out += '"';
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    CodePoint c = decode_utf8(text, at);
    if (c.value == 0xFFFD && c.length == 1) return false;
    at += c.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    CodePoint c = decode_utf8(bytes, at);
    if (c.value == 0xFFFD && c.length == 1) {
      // U+FFFD takes three bytes, so the result can grow to three times the input, past the
      // reserved size.
      append_utf8(out, 0xFFFD);
    } else {
      out.append(bytes.substr(at, c.length));
    }
    at += c.length;
  }
  return out;
}

}  // namespace tarvel::text
