/*
 * Builds the text json.dumps would give by walking the value with a Writer that appends to one
 * string. The Writer carries the separators and options, and hands strings, integers and doubles
 * to the public append functions, which can also be used alone. Strings are copied in runs with
 * escapes between them; doubles are laid out again from their shortest digits.
 */
#include "common/json/py_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tarvel::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                 kHex[unit & 0xF]};
  out.append(buf, 6);
}

// Decodes one UTF-8 sequence of a valid text; returns its length.
std::size_t decode_utf8(const unsigned char* p, std::size_t avail, std::uint32_t& cp) {
  unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // Two bytes give 5 + 6 bits: C3 A9 becomes 0xE9. A sequence cut off by the end of the text fails
  // the length test in its branch and drops to the fallback below.
  if ((c >> 5) == 0x6 && avail >= 2) {
    cp = ((c & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    return 2;
  }
  if ((c >> 4) == 0xE && avail >= 3) {
    cp = ((c & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    return 3;
  }
  if ((c >> 3) == 0x1E && avail >= 4) {
    cp = ((c & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    return 4;
  }
  // Not valid UTF-8 (the reader never makes such text): keep the byte's value.
  cp = 0xFFFD;
  // A length of 1 still moves the caller forward, so its loop ends on malformed input too.
  return 1;
}

// Which bytes need more than a copy; non-ASCII bytes need it only with ensure_ascii.
struct EscapeTable {
  // True means the byte is copied as it stands. With ensure_ascii the range ends before 0x7F, so
  // DEL is escaped, as in Python.
  bool plain[256];
  constexpr EscapeTable(bool ensure_ascii) : plain() {
    for (int c = 0; c < 256; ++c) {
      plain[c] = c >= 0x20 && c != '"' && c != '\\' && (!ensure_ascii || c < 0x7F);
    }
  }
};
constexpr EscapeTable kPlainUtf8(false);
constexpr EscapeTable kPlainAscii(true);

// Holds references and views only, so the options, the output and the separator texts must outlive
// it.
struct Writer {
  const PyJsonOptions& options;
  std::string& out;
  std::string_view item_sep;
  std::string_view key_sep;

  void newline(std::size_t depth) {
    // An absent indent writes nothing, whereas an indent of 0 still breaks the line and adds no
    // spaces.
    if (!options.indent) return;
    out.push_back('\n');
    out.append(*options.indent * depth, ' ');
  }

  void write(const Value& v, std::size_t depth) {
    switch (v.kind()) {
      case Kind::Null: out.append("null"); return;
      case Kind::Bool: out.append(v.as_bool() ? "true" : "false"); return;
      case Kind::U64:
      case Kind::I64: append_integer_text(out, v); return;
      case Kind::Double: append_py_float_text(out, v.as_double()); return;
      case Kind::String: py_json_string(out, v.as_string(), options.ensure_ascii); return;
      case Kind::Array: {
        const Array& a = v.as_array();
        // Returns before any line break, so an empty array stays "[]" even with indent; empty
        // objects do the same.
        if (a.empty()) {
          out.append("[]");
          return;
        }
        out.push_back('[');
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (i > 0) out.append(item_sep);
          newline(depth + 1);
          write(a[i], depth + 1);
        }
        // The closing bracket goes back to the depth of the line that opened the array, one level
        // less than the elements.
        newline(depth);
        out.push_back(']');
        return;
      }
      case Kind::Object: {
        const Object& o = v.as_object();
        if (o.empty()) {
          out.append("{}");
          return;
        }
        out.push_back('{');
        if (options.sort_keys) {
          std::vector<const Member*> order;
          order.reserve(o.size());
          for (const Member& m : o) order.push_back(&m);
          // std::string compares as unsigned bytes, which is code point order for UTF-8.
          std::sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
          // i is the position in the output, not in the object, so the first member written is the
          // one without a separator.
          for (std::size_t i = 0; i < order.size(); ++i) member(*order[i], i, depth);
        } else {
          for (std::size_t i = 0; i < o.size(); ++i) member(o[i], i, depth);
        }
        newline(depth);
        out.push_back('}');
        return;
      }
    }
  }

  void member(const Member& m, std::size_t i, std::size_t depth) {
    if (i > 0) out.append(item_sep);
    newline(depth + 1);
    py_json_string(out, m.key, options.ensure_ascii);
    out.append(key_sep);
    write(m.value, depth + 1);
  }
};

}  // namespace

void py_json_string(std::string& out, std::string_view text, bool ensure_ascii) {
  // The table is chosen once per string, which leaves a single lookup per byte in the copying
  // loop.
  const bool* plain = ensure_ascii ? kPlainAscii.plain : kPlainUtf8.plain;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out.push_back('"');
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && plain[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p >= end) break;
    unsigned char c = *p;
    switch (c) {
      case '"': out.append("\\\""); ++p; continue;
      case '\\': out.append("\\\\"); ++p; continue;
      case '\b': out.append("\\b"); ++p; continue;
      case '\t': out.append("\\t"); ++p; continue;
      case '\n': out.append("\\n"); ++p; continue;
      case '\f': out.append("\\f"); ++p; continue;
      case '\r': out.append("\\r"); ++p; continue;
      default: break;
    }
    if (c < 0x20) {
      append_u_escape(out, c);
      ++p;
      continue;
    }
    // ensure_ascii and a character from DEL up.
    std::uint32_t cp = 0;
    // Reached only with ensure_ascii, since the other table marks all bytes from 0x20 up as plain
    // except the quotation mark and backslash, both handled above.
    p += decode_utf8(p, static_cast<std::size_t>(end - p), cp);
    if (cp >= 0x10000) {
      std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out.push_back('"');
}

void append_integer_text(std::string& out, const Value& integer) {
  // Both 64-bit extremes take 20 characters, so the buffer cannot run out.
  char buf[24];
  std::to_chars_result r = integer.is_u64() ? std::to_chars(buf, buf + sizeof buf, integer.as_u64())
                                            : std::to_chars(buf, buf + sizeof buf, integer.as_i64());
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_py_float_text(std::string& out, double x) {
  if (std::isnan(x)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(x)) {
    out.append(x > 0 ? "Infinity" : "-Infinity");
    return;
  }
  // Zero compares equal to minus zero, so the sign has to come from signbit.
  if (x == 0) {
    out.append(std::signbit(x) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // The shortest digits that read back to the same double number at most 17.
  char digits[20];
  std::size_t n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[n++] = *p++;
  }
  ++p;  // 'e'
  int e = 0;
  bool neg_exp = *p == '-';
  // The exponent's sign is stepped over by hand because from_chars does not accept a plus.
  ++p;
  std::from_chars(p, end, e);
  if (neg_exp) e = -e;

  // Python's repr uses exponents below 1e-4 and from 1e16 on: 0.0001 stays plain, while 0.00001
  // becomes 1e-05.
  if (e < -4 || e >= 16) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    int a = e < 0 ? -e : e;
    // Pads the exponent to at least two digits, as Python does; three-digit exponents are written
    // whole.
    if (a < 10) out.push_back('0');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, a);
    out.append(eb, static_cast<std::size_t>(er.ptr - eb));
  } else if (e >= 0) {
    // pos is the number of digits before the point. 123.45 has digits 12345 and e = 2, so the
    // point follows the third. For 1e15, pos is 16, so 15 zeros and ".0" follow the 1.
    std::size_t pos = static_cast<std::size_t>(e) + 1;
    if (pos < n) {
      out.append(digits, pos);
      out.push_back('.');
      out.append(digits + pos, n - pos);
    } else {
      out.append(digits, n);
      out.append(pos - n, '0');
      out.append(".0");
    }
  } else {
    out.append("0.");
    // For 0.00012 the digits are 12 and e is -4, so three zeros stand between the point and the
    // digits.
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(digits, n);
  }
}

std::string py_float_text(double x) {
  std::string s;
  append_py_float_text(s, x);
  return s;
}

std::string py_json_dumps(const Value& value, const PyJsonOptions& options) {
  std::string out;
  // With indent a line break follows the comma, so the default drops the space that would
  // otherwise trail on each line.
  std::string_view item_sep = options.indent ? "," : ", ";
  std::string_view key_sep = ": ";
  // Given separators replace both defaults, with or without indent. They are viewed, not copied,
  // which holds because writing ends before this function returns.
  if (options.separators) {
    item_sep = options.separators->first;
    key_sep = options.separators->second;
  }
  Writer w{options, out, item_sep, key_sep};
  w.write(value, 0);
  return out;
}

}  // namespace tarvel::json
