#include "desktop/import/py_text.h"

#include <cmath>
#include <limits>

#include "common/text/py_str.h"
#include "common/text/unicode.h"

namespace tarvel::imports {

namespace {

using text::CodePoint;
using text::decode_utf8;

constexpr __int128 kInt128Max = static_cast<__int128>((static_cast<unsigned __int128>(1) << 127) - 1);
constexpr __int128 kInt128Min = -kInt128Max - 1;

// The code point that ends at `end`, or U+FFFD of length 1 when the bytes there are no
// complete sequence.
CodePoint last_code_point(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  for (std::size_t back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++back) {
    --start;
  }
  CodePoint cp = decode_utf8(s, start);
  if (start + cp.length == end) return cp;
  return {0xFFFD, 1};
}

bool is_line_boundary(char32_t c) {
  switch (c) {
    case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

bool is_b64_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

unsigned b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
  return c == '+' ? 62 : 63;
}

// The literal as the conversion's message quotes it: double quotes, backslash escapes.
std::string quoted_literal(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    CodePoint cp = decode_utf8(s, i);
    char32_t c = cp.value;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (c >= 0x10) out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      out.push_back('}');
    } else {
      out.append(s.substr(i, cp.length));
    }
    i += cp.length;
  }
  out.push_back('"');
  return out;
}

std::optional<__int128> parse_py_int_literal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_' || s.find("__") != std::string_view::npos) return std::nullopt;
  // Accumulated negatively so that the minimum is reachable.
  __int128 value = 0;
  for (char c : s) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (kInt128Min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kInt128Min) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace

bool is_py_space(char32_t c) { return (c >= 0x1C && c <= 0x1F) || text::is_space(c); }

std::string_view py_strip(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    CodePoint cp = decode_utf8(s, begin);
    if (!is_py_space(cp.value)) break;
    begin += cp.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    CodePoint cp = last_code_point(s, end);
    if (!is_py_space(cp.value)) break;
    end -= cp.length;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string> split_share_lines(std::string_view s) {
  std::vector<std::string> lines;
  auto keep = [&](std::string_view piece) {
    std::string_view stripped = py_strip(piece);
    if (!stripped.empty() && stripped.front() != '#') lines.emplace_back(stripped);
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    CodePoint cp = decode_utf8(s, i);
    if (is_line_boundary(cp.value)) {
      keep(s.substr(start, i - start));
      i += cp.length;
      if (cp.value == '\r' && i < s.size() && s[i] == '\n') ++i;
      start = i;
    } else {
      i += cp.length;
    }
  }
  if (start < s.size()) keep(s.substr(start));
  return lines;
}

std::expected<std::string, std::string> b64decode(std::string_view input) {
  std::string s;
  s.reserve(input.size() + 3);
  bool ascii = true;
  for (std::size_t i = 0; i < input.size();) {
    CodePoint cp = decode_utf8(input, i);
    if (!is_py_space(cp.value)) {
      if (static_cast<unsigned char>(input[i]) >= 0x80) ascii = false;
      char c = input[i];
      s.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    }
    i += cp.length;
  }
  if (!ascii) return std::unexpected(std::string("'ascii' codec can't encode characters"));
  while (s.size() % 4 != 0) s.push_back('=');
  std::size_t data = s.size();
  while (data > 0 && s[data - 1] == '=') --data;
  if (!s.empty() && data == 0) return std::unexpected(std::string("Leading padding not allowed"));
  if (s.size() - data > 3) return std::unexpected(std::string("Invalid base64-encoded string"));
  for (std::size_t i = 0; i < data; ++i) {
    if (!is_b64_letter(s[i])) return std::unexpected(std::string("Invalid base64-encoded string"));
  }
  if (data % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(data));
  std::string bytes;
  bytes.reserve(data / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data; ++i) {
    acc = (acc << 6) | b64_value(s[i]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  std::string_view decoded = bytes;
  if (decoded.starts_with("\xEF\xBB\xBF")) decoded.remove_prefix(3);
  if (!text::is_valid_utf8(decoded)) return std::unexpected(std::string("'utf-8' codec can't decode bytes"));
  return std::string(decoded);
}

std::expected<__int128, std::string> py_int(const json::Value* value) {
  if (value == nullptr || value->is_null() || value->is_array() || value->is_object()) {
    return std::unexpected(std::string("int() argument must be a string or a number"));
  }
  switch (value->kind()) {
    case json::Kind::Bool: return value->as_bool() ? 1 : 0;
    case json::Kind::U64: return static_cast<__int128>(value->as_u64());
    case json::Kind::I64: return static_cast<__int128>(value->as_i64());
    case json::Kind::Double: {
      double d = value->as_double();
      if (!std::isfinite(d)) return std::unexpected(std::string("cannot convert float to integer"));
      constexpr double kLimit = 170141183460469231731687303715884105728.0;  // 2^127
      if (d >= kLimit) return kInt128Max;
      if (d < -kLimit) return kInt128Min;
      return static_cast<__int128>(d);
    }
    default: break;
  }
  const std::string& literal = value->as_string();
  auto parsed = parse_py_int_literal(py_strip(literal));
  if (!parsed) return std::unexpected("invalid literal for int() with base 10: " + quoted_literal(literal));
  return *parsed;
}

std::expected<std::int64_t, std::string> template_int(const json::Value& value) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  switch (value.kind()) {
    case json::Kind::Bool: return value.as_bool() ? 1 : 0;
    case json::Kind::U64: return value.as_u64() > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value.as_u64());
    case json::Kind::I64: return value.as_i64();
    case json::Kind::Double: {
      double d = value.as_double();
      if (std::isnan(d)) return 0;
      if (d >= 9223372036854775808.0) return kMax;
      if (d < -9223372036854775808.0) return kMin;
      return static_cast<std::int64_t>(d);
    }
    case json::Kind::String: {
      const std::string& literal = value.as_string();
      std::string_view s = text::trim_space(literal);
      bool negative = false;
      if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
      }
      bool valid = !s.empty();
      std::int64_t number = 0;  // accumulated negatively, so that the minimum fits
      for (char c : s) {
        if (!valid) break;
        if (c < '0' || c > '9') {
          valid = false;
        } else if (int digit = c - '0'; number < (kMin + digit) / 10) {
          valid = false;
        } else {
          number = number * 10 - digit;
        }
      }
      if (valid && !negative) {
        if (number == kMin) {
          valid = false;
        } else {
          number = -number;
        }
      }
      if (!valid) return std::unexpected("invalid literal for int() with base 10: '" + literal + "'");
      return number;
    }
    default:
      return std::unexpected("int() argument must be a string or a real number, not " + text::py_str_utf8(value));
  }
}

const json::Value* is_truthy(const json::Value* value) { return json::truthy(value) ? value : nullptr; }

std::vector<std::string> py_str_list(const json::Value& value) {
  std::vector<std::string> out;
  if (const json::Array* items = value.if_array()) {
    out.reserve(items->size());
    for (const auto& item : *items) out.push_back(text::py_str_utf8(item));
  }
  return out;
}

const json::Value* lookup_domain_policy(std::string_view host, const DomainPolicyMap& map) {
  if (map.empty()) return nullptr;
  std::string key;
  auto find = [&](std::string_view prefix, std::string_view name) -> const json::Value* {
    key.clear();
    key.append(prefix);
    key.append(name);
    auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
  };
  if (const json::Value* v = find("", host)) return v;
  std::string_view current = host;
  for (bool first = true;; first = false) {
    if (const json::Value* v = find("+.", current)) return v;
    std::size_t dot = current.find('.');
    if (dot == std::string_view::npos) return nullptr;
    std::string_view parent = current.substr(dot + 1);
    if (first) {
      if (const json::Value* v = find("*.", parent)) return v;
    }
    if (const json::Value* v = find(".", parent)) return v;
    current = parent;
  }
}

std::string utf8_replace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  for (std::size_t i = 0; i < s.size();) {
    CodePoint cp = decode_utf8(s, i);
    if (!(cp.value == 0xFFFD && cp.length == 1)) {
      out.append(s.substr(i, cp.length));
      i += cp.length;
      continue;
    }
    // The longest start of a valid sequence counts as one replaced sequence.
    unsigned char b0 = byte(i);
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need && j < s.size(); ++k, ++j) {
      unsigned char b = byte(j);
      if (k == 0 ? (b < low || b > high) : (b & 0xC0) != 0x80) break;
    }
    text::append_utf8(out, 0xFFFD);
    i = j;
  }
  return out;
}

std::string int128_text(__int128 value) {
  if (value == 0) return "0";
  bool negative = value < 0;
  std::string digits;
  while (value != 0) {
    int digit = static_cast<int>(value % 10);
    digits.push_back(static_cast<char>('0' + (negative ? -digit : digit)));
    value /= 10;
  }
  if (negative) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

}  // namespace tarvel::imports
