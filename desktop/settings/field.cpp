#include "desktop/settings/field.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/json/py_text.h"

namespace tarvel::settings {

namespace {

// The text of a string as the reading library quotes it in its messages.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string unexpected_text(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Kind::U64: return fmt::format("integer `{}`", v.as_u64());
    case json::Kind::I64: return fmt::format("integer `{}`", v.as_i64());
    case json::Kind::Double: return fmt::format("floating point `{}`", json::py_float_text(v.as_double()));
    case json::Kind::String: return "string " + quoted(v.as_string());
    case json::Kind::Array: return "sequence";
    case json::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace

ReadError invalid_type(const json::Value& found, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", unexpected_text(found), expected)};
}

ReadError duplicate_field(std::string_view name) { return ReadError{fmt::format("duplicate field `{}`", name)}; }

const DuplicateIndex::Node* DuplicateIndex::Node::child(const json::PathStep& step) const {
  auto it = children.find(step);
  return it == children.end() ? nullptr : &it->second;
}

bool DuplicateIndex::Node::has(std::string_view key) const {
  for (const std::string& k : keys) {
    if (k == key) return true;
  }
  return false;
}

std::size_t DuplicateIndex::Node::offset_of(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return offsets[i];
  }
  return 0;
}

std::string text_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - line_start);
}

DuplicateIndex::DuplicateIndex(const std::vector<json::DuplicateKey>& duplicates) {
  for (const json::DuplicateKey& d : duplicates) {
    Node* node = &root_;
    for (const json::PathStep& step : d.path) node = &node->children[step];
    if (!node->has(d.key)) {
      node->keys.push_back(d.key);
      node->offsets.push_back(d.offset);
    }
    empty_ = false;
  }
}

std::optional<Number> Number::from_value(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::U64: return Number(Held(v.as_u64()));
    case json::Kind::I64: return Number(Held(v.as_i64()));
    case json::Kind::Double: return Number(Held(v.as_double()));
    default: return std::nullopt;
  }
}

json::Value Number::to_value() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return json::Value::u64(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return json::Value(static_cast<long long>(*i));
  double d = std::get<double>(v_);
  if (!std::isfinite(d)) return json::Value();
  return json::Value(d);
}

std::optional<std::int64_t> Form<std::int64_t>::read(const json::Value& v, const Duplicates*) {
  if (v.is_i64()) return v.as_i64();
  if (v.is_u64() && v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.as_u64());
  }
  return std::nullopt;
}

json::Object apply_member_order(json::Object plain, const MemberOrder& order) {
  std::vector<bool> taken(plain.size(), false);
  json::Object out;
  out.reserve(plain.size());
  for (const std::string& name : order) {
    for (std::size_t i = 0; i < plain.size(); ++i) {
      if (!taken[i] && plain[i].key == name) {
        taken[i] = true;
        out.push_back(std::move(plain[i].key), std::move(plain[i].value));
        break;
      }
    }
  }
  for (std::size_t i = 0; i < plain.size(); ++i) {
    if (!taken[i]) out.push_back(std::move(plain[i].key), std::move(plain[i].value));
  }
  return out;
}

}  // namespace tarvel::settings
