/*
 * Decides from its characters alone what kind of value a plain YAML scalar is, and turns the text
 * of bools, ints and floats into values. yaml_resolve_scalar picks matchers by the first
 * character, and these walk the text by index and accept it when they reach its end. The
 * yaml_*_value functions do not call the matchers and take some texts that resolve to strings,
 * such as "1e5" for a float, so a caller that wants YAML typing resolves first and converts by the
 * returned kind. No state is kept between calls.
 */
#include "common/yaml/scalar.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace tarvel::yaml {
namespace {

using u128 = unsigned __int128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_(char c) { return is_digit(c) || c == '_'; }
bool is_hex_(char c) { return is_digit_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_sign(char c) { return c == '+' || c == '-'; }

// Index of the first character at or after `i` that fails `pred`.
template <typename Pred>
std::size_t span(std::string_view s, std::size_t i, Pred pred) {
  while (i < s.size() && pred(s[i])) ++i;
  return i;
}

// True also when i is already at the end, so a caller that needs at least one character checks the
// length itself. is_float_text relies on the empty case to accept "1:30.".
bool all_of(std::string_view s, std::size_t i, bool (*pred)(char)) { return span(s, i, pred) == s.size(); }

bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool is_bool_text(std::string_view s) {
  static constexpr std::string_view words[] = {"yes", "Yes",  "YES",  "no",    "No",    "NO",
                                               "true", "True", "TRUE", "false", "False", "FALSE",
                                               "on",  "On",   "ON",   "off",   "Off",   "OFF"};
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

// One or more groups of ":" followed by one digit or by [0-5][0-9], starting at i; returns the
// index after the last group, or npos when there is no group.
std::size_t sexagesimal_groups(std::string_view s, std::size_t i) {
  std::size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    std::size_t j = i + 1;
    // The two-digit form is tried first. In "1:60" the 6 fails it, so the group takes one digit
    // and the walk stops at the 0; the index returned is 3, not the length 4, and the caller
    // rejects the text.
    if (j + 1 < s.size() && s[j] >= '0' && s[j] <= '5' && is_digit(s[j + 1])) {
      i = j + 2;
    } else if (j < s.size() && is_digit(s[j])) {
      i = j + 1;
    } else {
      return std::string_view::npos;
    }
    ++groups;
  }
  return groups == 0 ? std::string_view::npos : i;
}

bool is_int_text(std::string_view s) {
  std::size_t i = (!s.empty() && is_sign(s[0])) ? 1 : 0;
  std::string_view r = s.substr(i);
  if (r.empty()) return false;
  // The length test keeps a bare "0b" out. A text that fails here falls through to the octal test
  // below, which stops at the 'b' and rejects it.
  if (r.size() > 2 && r[0] == '0' && r[1] == 'b') {
    if (all_of(r, 2, [](char c) { return c == '0' || c == '1' || c == '_'; })) return true;
  }
  if (r.size() > 2 && r[0] == '0' && r[1] == 'x') {
    if (all_of(r, 2, is_hex_)) return true;
  }
  // A leading zero settles the matter: the rest must be octal digits or underscores. "09" is
  // therefore no int, and neither is "0:30", because base 60 needs a first digit from 1 to 9.
  if (r[0] == '0') {
    if (r.size() == 1) return true;
    return all_of(r, 1, [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  }
  if (r[0] < '1' || r[0] > '9') return false;
  std::size_t j = span(r, 1, is_digit_);
  if (j == r.size()) return true;
  // With no valid group the result is npos, which never equals the size, so failure needs no
  // separate test.
  return sexagesimal_groups(r, j) == r.size();
}

// "[eE][-+][0-9]+" at i, to the end of the text.
bool exponent_to_end(std::string_view s, std::size_t i) {
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  // The sign is mandatory and at least one digit must follow it, so "1.0e+5" matches while "1.0e5"
  // and "1.0e+" do not. The length test comes first to keep s[i + 1] in range.
  if (i + 2 >= s.size() || !is_sign(s[i + 1])) return false;
  return all_of(s, i + 2, is_digit);
}

bool is_float_text(std::string_view s) {
  // Forms without a leading sign first: \.[0-9][0-9_]*exp? and \.(nan|NaN|NAN).
  if (!s.empty() && s[0] == '.') {
    std::string_view r = s.substr(1);
    if (r == "nan" || r == "NaN" || r == "NAN" || r == "inf" || r == "Inf" || r == "INF") return true;
    if (!r.empty() && is_digit(r[0])) return exponent_to_end(s, span(s, 2, is_digit_));
    return false;
  }
  std::size_t i = (!s.empty() && is_sign(s[0])) ? 1 : 0;
  std::string_view r = s.substr(i);
  // After a sign, the forms that start with a dot are limited to the infinities: "-.inf" is a
  // float, but "-.5" and "-.nan" fall to the digit test and are rejected.
  if (r == ".inf" || r == ".Inf" || r == ".INF") return true;
  if (r.empty() || !is_digit(r[0])) return false;
  std::size_t j = span(r, 1, is_digit_);
  if (j < r.size() && r[j] == '.') return exponent_to_end(r, span(r, j + 1, is_digit_));
  std::size_t k = sexagesimal_groups(r, j);
  // A base 60 float needs the dot. "1:30" ends without one and returns false here, which leaves it
  // to is_int_text. The npos and range tests must precede r[k].
  if (k == std::string_view::npos || k >= r.size() || r[k] != '.') return false;
  return all_of(r, k + 1, is_digit_);
}

// Exactly n digits at i.
bool digits_at(std::string_view s, std::size_t i, std::size_t n) {
  // Too short a text gives false instead of a read past the end, so callers may pass an index at
  // or just after the end.
  if (i + n > s.size()) return false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!is_digit(s[i + k])) return false;
  }
  return true;
}

// One or two digits at i; returns the index after them, or npos.
std::size_t one_or_two_digits(std::string_view s, std::size_t i) {
  if (i >= s.size() || !is_digit(s[i])) return std::string_view::npos;
  return (i + 1 < s.size() && is_digit(s[i + 1])) ? i + 2 : i + 1;
}

// Checks shape and not calendar ranges, so "2001-99-99" matches too. After the date, each step
// moves i past one field, and every read of s[i] follows a bounds test.
bool is_timestamp_text(std::string_view s) {
  if (!digits_at(s, 0, 4) || s.size() < 5 || s[4] != '-') return false;
  // A date alone needs two-digit month and day. The looser one-digit fields below are accepted
  // only when a time follows, so "2001-1-14" fails but "2001-1-4 1:59:43" passes.
  if (s.size() == 10 && digits_at(s, 5, 2) && s[7] == '-' && digits_at(s, 8, 2)) return true;
  std::size_t i = one_or_two_digits(s, 5);
  if (i == std::string_view::npos || i >= s.size() || s[i] != '-') return false;
  i = one_or_two_digits(s, i + 1);
  if (i == std::string_view::npos || i >= s.size()) return false;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (s[i] == ' ' || s[i] == '\t') {
    i = span(s, i, [](char c) { return c == ' ' || c == '\t'; });
  } else {
    return false;
  }
  i = one_or_two_digits(s, i);
  if (i == std::string_view::npos || i >= s.size() || s[i] != ':' || !digits_at(s, i + 1, 2)) return false;
  i += 3;
  if (i >= s.size() || s[i] != ':' || !digits_at(s, i + 1, 2)) return false;
  i += 3;
  if (i < s.size() && s[i] == '.') i = span(s, i + 1, is_digit);
  if (i == s.size()) return true;
  i = span(s, i, [](char c) { return c == ' ' || c == '\t'; });
  // Reaching the end here means blanks followed the time with no zone after them, which is
  // rejected.
  if (i >= s.size()) return false;
  if (s[i] == 'Z') return i + 1 == s.size();
  if (!is_sign(s[i])) return false;
  i = one_or_two_digits(s, i + 1);
  if (i == std::string_view::npos) return false;
  if (i == s.size()) return true;
  return s[i] == ':' && digits_at(s, i + 1, 2) && i + 3 == s.size();
}

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Digits in one base, one "+" allowed in front; magnitude must fit in 128 bits.
std::optional<u128> read_digits(std::string_view s, unsigned base) {
  // The converters have already removed the number's own sign, so this plus is an extra one inside
  // the number: "0b+11" gives 3 and "1:+30" gives 90. A minus is no digit and fails below.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  u128 total = 0;
  const u128 max = ~u128{0};
  for (char c : s) {
    unsigned d;
    char l = ascii_lower(c);
    if (is_digit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (l >= 'a' && l <= 'z') {
      d = static_cast<unsigned>(l - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Tests for overflow before it happens, since unsigned arithmetic would wrap silently. With a
    // limit of 255 in base 10, total 25 and d 5 pass because (255 - 5) / 10 is 25, while d 6 gives
    // 24 and is refused.
    if (total > (max - d) / base) return std::nullopt;
    total = total * base + d;
  }
  return total;
}

double u128_to_double(u128 v) {
  // Through decimal text so the rounding is exactly that of reading the number.
  char buf[48];
  // Digits are written backwards from the end of the buffer; the largest 128-bit value has 39, so
  // 48 bytes suffice. The do-while still writes one digit for zero.
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  double d = 0;
  std::from_chars(p, buf + sizeof buf, d);
  return d;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal number the way the float constructor reads a part: lower-case text expected.
std::optional<double> read_decimal(std::string_view in) {
  std::size_t b = 0, e = in.size();
  while (b < e && ascii_space(in[b])) ++b;
  while (e > b && ascii_space(in[e - 1])) --e;
  std::string t(in.substr(b, e - b));
  for (char& c : t) c = ascii_lower(c);
  bool negative = false;
  std::string_view body = t;
  if (!body.empty() && is_sign(body[0])) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  std::string n(body);
  std::size_t dot = n.find('.');
  if (dot != std::string::npos) {
    // Fills in the digits that may be left out around the dot: "1.e+2" becomes "1.0e+2" and "."
    // becomes "0.0". The insertion after the dot comes first because the one in front shifts the
    // dot and would make its index stale.
    if (dot + 1 == n.size() || !is_digit(n[dot + 1])) n.insert(dot + 1, 1, '0');
    if (dot == 0) n.insert(0, 1, '0');
  }
  // digits ("." digits)? | "." digits, then (e sign? digits)?
  std::size_t i = span(n, 0, is_digit);
  bool int_digits = i > 0;
  bool frac_digits = false;
  if (i < n.size() && n[i] == '.') {
    std::size_t j = span(n, i + 1, is_digit);
    frac_digits = j > i + 1;
    i = j;
  }
  if (!int_digits && !frac_digits) return std::nullopt;
  if (i < n.size() && n[i] == 'e') {
    std::size_t j = i + 1;
    if (j < n.size() && is_sign(n[j])) ++j;
    std::size_t k = span(n, j, is_digit);
    // An exponent mark without digits rejects the whole text, so "1e" and "1e+" give nothing.
    if (k == j) return std::nullopt;
    i = k;
  }
  if (i != n.size()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(n.data(), n.data() + n.size(), d);
  // from_chars leaves d unchanged when the number is out of range. strtod tells the two cases
  // apart: "1e999" becomes infinity and "1e-400" becomes zero. It needs a terminated string, which
  // n provides.
  if (r.ec == std::errc::result_out_of_range) {
    d = std::strtod(n.c_str(), nullptr);
  } else if (r.ec != std::errc() || r.ptr != n.data() + n.size()) {
    return std::nullopt;
  }
  return negative ? -d : d;
}

}  // namespace

std::string_view kind_name(YamlScalarKind kind) {
  switch (kind) {
    case YamlScalarKind::Null: return "null";
    case YamlScalarKind::Bool: return "bool";
    case YamlScalarKind::Int: return "int";
    case YamlScalarKind::Float: return "float";
    case YamlScalarKind::Timestamp: return "timestamp";
    case YamlScalarKind::Merge: return "merge";
    case YamlScalarKind::Value: return "value";
    case YamlScalarKind::Str: return "str";
  }
  return "str";
}

YamlScalarKind yaml_resolve_scalar(std::string_view text) {
  if (text.empty()) return YamlScalarKind::Null;
  switch (text[0]) {
    case '~':
      return is_null_text(text) ? YamlScalarKind::Null : YamlScalarKind::Str;
    case 'n':
    case 'N':
      // Both "no" and "null" start with this letter, so two word lists are tried.
      if (is_bool_text(text)) return YamlScalarKind::Bool;
      return is_null_text(text) ? YamlScalarKind::Null : YamlScalarKind::Str;
    case 'y': case 'Y': case 't': case 'T': case 'f': case 'F': case 'o': case 'O':
      return is_bool_text(text) ? YamlScalarKind::Bool : YamlScalarKind::Str;
    case '+':
    case '-':
      // A float text always contains a dot and an int text never does, so at most one of these two
      // tests succeeds.
      if (is_float_text(text)) return YamlScalarKind::Float;
      return is_int_text(text) ? YamlScalarKind::Int : YamlScalarKind::Str;
    case '.':
      return is_float_text(text) ? YamlScalarKind::Float : YamlScalarKind::Str;
    case '<':
      return text == "<<" ? YamlScalarKind::Merge : YamlScalarKind::Str;
    case '=':
      return text == "=" ? YamlScalarKind::Value : YamlScalarKind::Str;
    default:
      break;
  }
  if (is_digit(text[0])) {
    if (is_float_text(text)) return YamlScalarKind::Float;
    if (is_int_text(text)) return YamlScalarKind::Int;
    if (is_timestamp_text(text)) return YamlScalarKind::Timestamp;
  }
  return YamlScalarKind::Str;
}

std::optional<bool> yaml_bool_value(std::string_view text) {
  std::string l(text);
  // Ignores case entirely, so "oN" gives true here although yaml_resolve_scalar types it as a
  // string.
  for (char& c : l) c = ascii_lower(c);
  if (l == "yes" || l == "true" || l == "on") return true;
  if (l == "no" || l == "false" || l == "off") return false;
  return std::nullopt;
}

std::optional<json::Value> yaml_int_value(std::string_view text) {
  // Underscores go before the base is chosen, so "0_7" is read as "07" in octal.
  std::string s = without_underscores(text);
  bool negative = !s.empty() && s[0] == '-';
  std::string_view r = s;
  if (!r.empty() && is_sign(r[0])) r.remove_prefix(1);
  if (r.empty()) return std::nullopt;
  std::optional<u128> magnitude;
  if (r == "0") {
    magnitude = 0;
  } else if (r.starts_with("0b")) {
    magnitude = read_digits(r.substr(2), 2);
  } else if (r.starts_with("0x")) {
    magnitude = read_digits(r.substr(2), 16);
  } else if (r[0] == '0') {
    magnitude = read_digits(r, 8);
  } else if (r.find(':') != std::string_view::npos) {
    u128 total = 0;
    const u128 max = ~u128{0};
    while (true) {
      std::size_t colon = r.find(':');
      auto part = read_digits(r.substr(0, colon), 10);
      if (!part) return std::nullopt;
      if (total > (max - *part) / 60) return std::nullopt;
      total = total * 60 + *part;
      // Must leave before remove_prefix: npos + 1 wraps to 0, which would remove nothing and
      // repeat the last part. "190:20:30" runs through 190, 11420 and 685230.
      if (colon == std::string_view::npos) break;
      r.remove_prefix(colon + 1);
    }
    magnitude = total;
  } else {
    magnitude = read_digits(r, 10);
  }
  if (!magnitude) return std::nullopt;
  u128 m = *magnitude;
  // Negative zero takes the unsigned path, so "-0" gives the unsigned value 0. Magnitudes above 64
  // bits become doubles and may lose precision.
  if (!negative || m == 0) {
    if (m <= std::numeric_limits<std::uint64_t>::max()) return json::Value::u64(static_cast<std::uint64_t>(m));
    return json::Value(u128_to_double(m));
  }
  // The bound includes 2^63 itself, the magnitude of the smallest int64. Negating in 128 bits
  // keeps that case from overflowing.
  if (m <= (u128{1} << 63)) return json::Value::i64(static_cast<std::int64_t>(-static_cast<__int128>(m)));
  return json::Value(-u128_to_double(m));
}

std::optional<json::Value> yaml_float_value(std::string_view text) {
  std::string s = without_underscores(text);
  for (char& c : s) c = ascii_lower(c);
  bool negative = !s.empty() && s[0] == '-';
  std::string_view r = s;
  // Removes one sign; read_decimal accepts another, so "--1" becomes -1 there and 1 after the
  // final negation.
  if (!r.empty() && is_sign(r[0])) r.remove_prefix(1);
  double d;
  if (r == ".inf") {
    d = std::numeric_limits<double>::infinity();
  } else if (r == ".nan") {
    d = std::numeric_limits<double>::quiet_NaN();
  } else if (r.find(':') != std::string_view::npos) {
    d = 0;
    while (true) {
      std::size_t colon = r.find(':');
      auto part = read_decimal(r.substr(0, colon));
      if (!part) return std::nullopt;
      d = d * 60 + *part;
      if (colon == std::string_view::npos) break;
      r.remove_prefix(colon + 1);
    }
  } else {
    auto part = read_decimal(r);
    if (!part) return std::nullopt;
    d = *part;
  }
  // The sign applies to the finished sum, so "-1:30" is -(60 + 30) = -90 and not -60 + 30.
  // Negating also turns zero into -0.0.
  if (negative) d = -d;
  if (!std::isfinite(d)) return json::Value(nullptr);
  return json::Value(d);
}

}  // namespace tarvel::yaml
