/*
 * Writes a JSON value as compact text by walking it recursively and appending to one string.
 * Object keys and string values share one escaping routine, so markup characters are escaped in
 * both. Integers go through the writer shared with the Python-style output, while doubles have
 * their own format here.
 */
#include "common/json/compact.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/json/py_text.h"

namespace tarvel::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Writes four hexadecimal digits, so unit must fit in 16 bits; higher bits would be dropped.
void u_escape(std::string& out, std::uint32_t unit) {
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                 kHex[unit & 0xF]};
  out.append(buf, 6);
}
}  // namespace

void append_compact_string(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '<':
      case '>':
      case '&': u_escape(out, c); break;
      default:
        if (c < 0x20) {
          u_escape(out, c);
        } else if (c == 0xE2 && end - p >= 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
          u_escape(out, p[2] == 0xA8 ? 0x2028 : 0x2029);
          // All three bytes are consumed here, so continue skips the single step at the end of the
          // loop.
          p += 3;
          continue;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++p;
  }
  out.push_back('"');
}

void append_compact_float(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out.append("null");
    return;
  }
  double a = std::fabs(x);
  char buf[400];
  std::to_chars_result r;
  // Zero is kept out of the exponent form explicitly, because it is also below 1e-6.
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  r = std::to_chars(buf, buf + sizeof buf, x, exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  if (!exp_form) {
    out.append(text);
    return;
  }
  // to_chars writes e-07; the shortest form drops the exponent's leading zero.
  std::size_t epos = text.find('e');
  // Keeps everything through the exponent's sign: 1e-07 splits into "1e-" and "07", and the loop
  // below trims the latter to "7". 1e+21 has no leading zero and passes unchanged.
  out.append(text.substr(0, epos + 2));
  std::string_view digits = text.substr(epos + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out.append(digits);
}

void append_compact_json(std::string& out, const Value& v, const CompactOptions& options) {
  switch (v.kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool: out.append(v.as_bool() ? "true" : "false"); return;
    case Kind::U64:
    case Kind::I64: append_integer_text(out, v); return;
    case Kind::Double: append_compact_float(out, v.as_double()); return;
    case Kind::String: append_compact_string(out, v.as_string()); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_compact_json(out, e, options);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      const Object& o = v.as_object();
      // Sorting pointers leaves the object itself untouched and copies no members. Without
      // sort_keys the pointers stay in the object's own order.
      std::vector<const Member*> order;
      order.reserve(o.size());
      for (const Member& m : o) order.push_back(&m);
      if (options.sort_keys) {
        // Keys compare byte by byte. The options are passed down the recursion, so nested objects
        // are sorted too.
        std::sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
      }
      out.push_back('{');
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_compact_string(out, order[i]->key);
        out.push_back(':');
        append_compact_json(out, order[i]->value, options);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string compact_json(const Value& value, const CompactOptions& options) {
  std::string out;
  append_compact_json(out, value, options);
  return out;
}

}  // namespace tarvel::json
