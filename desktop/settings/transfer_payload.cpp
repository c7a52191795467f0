#include "desktop/settings/transfer_payload.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/json/py_text.h"

namespace tarvel::settings {

void append_transfer_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(hex[u >> 4]);
          out.push_back(hex[u & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_transfer_float(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits, from the scientific form "d.ddde±x".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // The value is 0.digits × 10^point.
  const int count = static_cast<int>(digits.size());
  const int point = exp10 + 1;
  if (count <= point && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else if (-5 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (count > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
}

void append_minimal_json(std::string& out, const json::Value& value, void (*append_double)(std::string&, double)) {
  switch (value.kind()) {
    case json::Kind::Null: out += "null"; break;
    case json::Kind::Bool: out += value.as_bool() ? "true" : "false"; break;
    case json::Kind::U64:
    case json::Kind::I64: json::append_integer_text(out, value); break;
    case json::Kind::Double: append_double(out, value.as_double()); break;
    case json::Kind::String: append_transfer_string(out, value.as_string()); break;
    case json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& v : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_minimal_json(out, v, append_double);
      }
      out.push_back(']');
      break;
    }
    case json::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const json::Member& m : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_transfer_string(out, m.key);
        out.push_back(':');
        append_minimal_json(out, m.value, append_double);
      }
      out.push_back('}');
      break;
    }
  }
}

void append_transfer_json(std::string& out, const json::Value& value) {
  append_minimal_json(out, value, append_transfer_float);
}

std::expected<std::string, AppError> settings_to_json(const Settings& record) {
  // The typed records always lay a node or a rule out as an object, and a raw one is
  // written as it was read, so the writer's refusal of a non-object cannot arise here.
  std::string out;
  append_transfer_json(out, settings_to_value(record));
  return out;
}

}  // namespace tarvel::settings
