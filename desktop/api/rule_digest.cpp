/*
 * Writes a rule as compact JSON text and hashes that text with SHA-256 into a lowercase hex
 * reference. builtin_ref_text walks the value recursively, and builtin_ref hashes the bytes it
 * produced. The text is the identity of the rule: a change in member order, spacing, escaping or
 * number format gives a different reference for the same rule.
 */
#include "desktop/api/rule_digest.h"

#include <fmt/format.h>

#include "common/crypto/digest.h"
#include "common/json/py_text.h"

namespace tarvel::api {

namespace {

void append_ref_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_ref_value(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Null: out += "null"; break;
    case json::Kind::Bool: out += value.as_bool() ? "true" : "false"; break;
    case json::Kind::U64:
    case json::Kind::I64: json::append_integer_text(out, value); break;
    case json::Kind::Double: json::append_py_float_text(out, value.as_double()); break;
    case json::Kind::String: append_ref_string(out, value.as_string()); break;
    case json::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& element : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_ref_value(out, element);
      }
      out.push_back(']');
      break;
    }
    case json::Kind::Object: {
      out.push_back('{');
      bool first = true;
      // Members are written in the object's own order, without sorting, so {"a":1,"b":2} and
      // {"b":2,"a":1} give different texts.
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_ref_string(out, key);
        out.push_back(':');
        append_ref_value(out, member);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string builtin_ref_text(const json::Value& rule) {
  std::string out;
  append_ref_value(out, rule);
  return out;
}

std::string builtin_ref(const json::Value& rule) {
  std::string text = builtin_ref_text(rule);
  return crypto::hex_lower(crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

}  // namespace tarvel::api
