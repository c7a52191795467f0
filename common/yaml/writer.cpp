/*
 * Turns a JSON value into block-style YAML by appending to one output string. For each item or
 * member, append_scalar is tried first; when it returns false the value is a non-empty array or
 * object, and write_sequence or write_mapping recurses into it. Strings and mapping keys pass
 * through yaml_quote_needed, which lets text stay plain only if its characters are on a fixed list
 * and it would still resolve as a string. No state is kept besides the output string and the
 * indent handed down the recursion.
 */
#include "common/yaml/writer.h"

#include <cmath>
#include <cstdint>

#include "common/json/py_text.h"
#include "common/yaml/scalar.h"

namespace tarvel::yaml {
namespace {

using json::Array;
using json::Object;
using json::Value;

constexpr std::size_t kMaxInlineKey = 1000;
// Lies above 0x10FFFF, so it cannot be mistaken for a decoded character.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 character at i; an invalid sequence gives kInvalid and one byte.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  // Byte k of the sequence; b(0) is read without a check, so i must be below s.size().
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return kInvalid;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps b(k) inside s.
  if (i + n > s.size()) return kInvalid;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // The smallest code point for each sequence length, to refuse overlong forms: C0 80 decodes to
  // 0, which is below the 0x80 required of two bytes.
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  len = n;
  return cp;
}

bool special(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
         cp == 0xFFFF;
}

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool in(char32_t c, std::string_view set) { return c < 0x80 && set.find(static_cast<char>(c)) != std::string_view::npos; }

bool plain_non_ascii(char32_t cp) { return cp != kInvalid && cp > 0x7F && !special(cp); }

void append_hex4(std::string& out, char32_t cp) {
  static constexpr char digits[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(cp >> shift) & 0xF];
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len;
    char32_t cp = decode(s, i, len);
    switch (cp) {
      case 0: out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (cp != kInvalid && (cp < 0x20 || cp == 0x7F || special(cp))) {
          append_hex4(out, cp);
        } else {
          // Bytes that are not UTF-8 are kept as they are: the writer never drops data.
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
}

void append_string(std::string& out, std::string_view s) {
  if (yaml_quote_needed(s)) {
    append_quoted(out, s);
  } else {
    out += s;
  }
}

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += ".nan";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? ".inf" : "-.inf";
    return;
  }
  std::string t = json::py_float_text(d);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::size_t e = t.find('e');
  // An exponent without a dot gets one, because YAML 1.1 readers take 1e+16 for a string: it
  // becomes 1.0e+16, while 1.5e-05 stays as it is.
  if (t.find('.') == std::string::npos && e != std::string::npos) t.replace(e, 1, ".0e");
  out += t;
}

// Appends the scalar text; false for a non-empty collection.
bool append_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: out += "null"; return true;
    case json::Kind::Bool: out += v.as_bool() ? "true" : "false"; return true;
    case json::Kind::U64:
    case json::Kind::I64: json::append_integer_text(out, v); return true;
    case json::Kind::Double: append_float(out, v.as_double()); return true;
    case json::Kind::String: append_string(out, v.as_string()); return true;
    case json::Kind::Array:
      // Nothing has been appended when false is returned; write_mapping depends on that when it
      // replaces the last character.
      if (!v.as_array().empty()) return false;
      out += "[]";
      return true;
    case json::Kind::Object:
      if (!v.as_object().empty()) return false;
      out += "{}";
      return true;
  }
  return false;
}

// Counts the bytes that are not UTF-8 continuation bytes, so é, two bytes long, counts once.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

void write_mapping(const Object& object, std::size_t indent, std::string& out, bool skip_first_indent);

// A nested collection behind "- " continues on that line, so the first line of what it
// writes carries no indent of its own.
void write_sequence(const Array& items, std::size_t indent, std::string& out, bool skip_first_indent) {
  bool first = true;
  for (const Value& item : items) {
    if (!(first && skip_first_indent)) out.append(indent, ' ');
    first = false;
    out += "- ";
    if (append_scalar(out, item)) {
      out += '\n';
    } else if (item.is_array()) {
      // Two is the width of "- ", so later items line up under the first: [[1, 2], 3] gives "- -
      // 1", "  - 2", "- 3".
      write_sequence(item.as_array(), indent + 2, out, true);
    } else {
      write_mapping(item.as_object(), indent + 2, out, true);
    }
  }
}

void write_mapping(const Object& object, std::size_t indent, std::string& out, bool skip_first_indent) {
  bool first = true;
  std::string key;
  for (const json::Member& m : object) {
    if (!(first && skip_first_indent)) out.append(indent, ' ');
    first = false;
    key.clear();
    append_string(key, m.key);
    // Measured on the key as it will be written, so quotes and escapes count towards the limit.
    if (char_count(key) <= kMaxInlineKey) {
      out += key;
      out += ':';
    } else {
      out += "? ";
      out += key;
      out += '\n';
      // The ":" starts a new line even when the key itself followed "- ", so it is indented
      // whatever skip_first_indent says.
      out.append(indent, ' ');
      out += ':';
    }
    out += ' ';
    if (append_scalar(out, m.value)) {
      out += '\n';
      continue;
    }
    // append_scalar added nothing, so the last character is the space from above; turning it into
    // the line feed leaves no trailing space.
    out.back() = '\n';
    if (m.value.is_array()) {
      // Items stay in the key's own column, where the dash tells them from the next key. A nested
      // mapping must go two deeper, or its keys would join this mapping.
      write_sequence(m.value.as_array(), indent, out, false);
    } else {
      write_mapping(m.value.as_object(), indent + 2, out, false);
    }
  }
}

}  // namespace

bool yaml_quote_needed(std::string_view s) {
  if (s.empty()) return true;
  std::size_t len;
  char32_t first = decode(s, 0, len);
  // Stricter than the list for later characters: '-', '@' and ',' may follow but not lead. An
  // invalid byte fails each test, so text that is not UTF-8 is quoted.
  if (!(ascii_alnum(first) || in(first, "$()+./;<=^_~") || plain_non_ascii(first))) return true;
  // A reader drops spaces at the end of a plain scalar.
  if (s.back() == ' ') return true;
  for (std::size_t i = 0; i < s.size(); i += len) {
    char32_t cp = decode(s, i, len);
    if (!(ascii_alnum(cp) || in(cp, "_-./+@,()=^$~;<> ") || plain_non_ascii(cp))) return true;
  }
  if (yaml_resolve_scalar(s) != YamlScalarKind::Str) return true;
  // YAML 1.1 lists these letters as booleans, so some readers would not return them as strings.
  if (s == "N" || s == "Y" || s == "n" || s == "y") return true;
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // Number-like starts are quoted even if the whole is no number, as in 1a, +1x or .x. A lone +
  // has nothing after the sign and stays plain.
  if (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) return true;
  return false;
}

std::optional<std::string> yaml_scalar_text(const Value& value) {
  std::string out;
  if (!append_scalar(out, value)) return std::nullopt;
  return out;
}

// Appends nothing for an empty array; "[]" comes only from append_scalar.
void yaml_write_sequence(const Array& items, std::size_t indent, std::string& out) {
  write_sequence(items, indent, out, false);
}

void yaml_write_mapping(const Object& object, std::size_t indent, std::string& out) {
  write_mapping(object, indent, out, false);
}

std::string yaml_dump(const Value& value) {
  std::string out;
  // Empty collections are handled here too, so the branches below have at least one line to write.
  if (append_scalar(out, value)) {
    out += '\n';
  } else if (value.is_array()) {
    write_sequence(value.as_array(), 0, out, false);
  } else {
    write_mapping(value.as_object(), 0, out, false);
  }
  return out;
}

}  // namespace tarvel::yaml
