#include "common/json/reader.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

namespace tarvel::json {

std::string ParseError::message() const { return fmt::format("{} at line {} column {}", reason, line, column); }

namespace {

// Objects at least this large get a hash index for the duplicate check while they are read.
constexpr std::size_t kIndexedObject = 16;

class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& options, std::vector<DuplicateKey>* duplicates)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options),
        duplicates_(duplicates) {}

  std::expected<Value, ParseError> run() {
    Value v;
    skip_space();
    if (!parse_value(v)) return std::unexpected(error_);
    skip_space();
    if (p_ != end_) return fail_at(p_, "trailing characters");
    return v;
  }

 private:
  // Fault at a byte: its column is the byte's 1-based place in its line.
  std::unexpected<ParseError> fail_at(const char* at, const char* reason) {
    set_error(at, reason, true);
    return std::unexpected(error_);
  }

  bool fail(const char* at, const char* reason) {
    set_error(at, reason, true);
    return false;
  }

  // Fault at the end of the text: the column counts the bytes of the last line.
  bool fail_eof(const char* reason) {
    set_error(end_, reason, false);
    return false;
  }

  void set_error(const char* at, const char* reason, bool at_byte) {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < at; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    std::size_t column = static_cast<std::size_t>(at - line_start) + (at_byte ? 1 : 0);
    error_ = ParseError{reason, line, column};
  }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
  }

  bool literal(const char* word, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p_ + i >= end_) {
        p_ = end_;
        return fail_eof("EOF while parsing a value");
      }
      if (p_[i] != word[i]) return fail(p_ + i, "expected ident");
    }
    p_ += n;
    return true;
  }

  bool parse_value(Value& out) {
    if (p_ >= end_) return fail_eof("EOF while parsing a value");
    switch (*p_) {
      case 'n':
        if (!literal("null", 4)) return false;
        out = Value();
        return true;
      case 't':
        if (!literal("true", 4)) return false;
        out = Value(true);
        return true;
      case 'f':
        if (!literal("false", 5)) return false;
        out = Value(false);
        return true;
      case '"': {
        ++p_;
        std::string s;
        if (!parse_string(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case '[': return parse_array(out);
      case '{': return parse_object(out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        return fail(p_, "expected value");
    }
  }

  bool enter(const char* at) {
    if (++depth_ >= options_.max_depth) return fail(at, "recursion limit exceeded");
    return true;
  }

  bool parse_array(Value& out) {
    if (!enter(p_)) return false;
    ++p_;
    Array items;
    skip_space();
    if (p_ >= end_) return fail_eof("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        if (track_) path_.emplace_back(items.size());
        items.emplace_back();
        if (!parse_value(items.back())) return false;
        if (track_) path_.pop_back();
        skip_space();
        if (p_ >= end_) return fail_eof("EOF while parsing a list");
        if (*p_ == ']') {
          ++p_;
          break;
        }
        if (*p_ != ',') return fail(p_, "expected `,` or `]`");
        ++p_;
        skip_space();
        if (p_ >= end_) return fail_eof("EOF while parsing a value");
        if (*p_ == ']') return fail(p_, "trailing comma");
      }
    }
    --depth_;
    out = Value(std::move(items));
    return true;
  }

  bool parse_object(Value& out) {
    if (!enter(p_)) return false;
    ++p_;
    Object obj;
    std::unordered_map<std::string, std::size_t> index;
    skip_space();
    if (p_ >= end_) return fail_eof("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ >= end_) return fail_eof("EOF while parsing an object");
        if (*p_ != '"') return fail(p_, "key must be a string");
        ++p_;
        std::string key;
        if (!parse_string(key)) return false;
        std::size_t key_end = static_cast<std::size_t>(p_ - begin_);
        skip_space();
        if (p_ >= end_) return fail_eof("EOF while parsing an object");
        if (*p_ != ':') return fail(p_, "expected `:`");
        ++p_;
        skip_space();
        Value v;
        if (track_) path_.emplace_back(key);
        if (!parse_value(v)) return false;
        if (track_) path_.pop_back();
        insert(obj, index, std::move(key), std::move(v), key_end);
        skip_space();
        if (p_ >= end_) return fail_eof("EOF while parsing an object");
        if (*p_ == '}') {
          ++p_;
          break;
        }
        if (*p_ != ',') return fail(p_, "expected `,` or `}`");
        ++p_;
        skip_space();
        if (p_ >= end_) return fail_eof("EOF while parsing a value");
        if (*p_ == '}') return fail(p_, "trailing comma");
      }
    }
    --depth_;
    out = Value(std::move(obj));
    return true;
  }

  void insert(Object& obj, std::unordered_map<std::string, std::size_t>& index, std::string key, Value v,
              std::size_t key_end) {
    Value* existing = nullptr;
    if (obj.size() < kIndexedObject) {
      existing = obj.find(key);
    } else {
      if (index.empty()) {
        index.reserve(obj.size() * 2);
        for (std::size_t i = 0; i < obj.size(); ++i) index.emplace(obj[i].key, i);
      }
      auto it = index.find(key);
      if (it != index.end()) existing = &obj[it->second].value;
    }
    if (existing != nullptr) {
      *existing = std::move(v);
      if (duplicates_ != nullptr) duplicates_->push_back(DuplicateKey{path_, std::move(key), key_end});
      return;
    }
    if (!index.empty()) index.emplace(key, obj.size());
    obj.push_back(std::move(key), std::move(v));
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits after "\u"; p_ is on the first digit.
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ >= end_) return fail_eof("EOF while parsing a string");
      int d = hex_digit(*p_);
      if (d < 0) return fail(p_, "invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(d);
      ++p_;
    }
    return true;
  }

  static void append_utf8(std::string& s, std::uint32_t c) {
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (c >> 18)));
      s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  // Length of the valid UTF-8 sequence at q (lead byte >= 0x80), or 0 when invalid.
  std::size_t utf8_sequence(const char* q) const {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(q[i]); };
    std::size_t avail = static_cast<std::size_t>(end_ - q);
    unsigned char c = b(0);
    auto cont = [&](std::size_t i) { return i < avail && (b(i) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
      if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && b(1) < 0x90) return 0;
      if (c == 0xF4 && b(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // p_ is just after the opening quotation mark.
  bool parse_string(std::string& s) {
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      s.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ >= end_) return fail_eof("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail(p_, "control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        std::size_t n = utf8_sequence(p_);
        if (n == 0) return fail(p_, "invalid unicode code point");
        s.append(p_, n);
        p_ += n;
        continue;
      }
      // Escape.
      ++p_;
      if (p_ >= end_) return fail_eof("EOF while parsing a string");
      char e = *p_++;
      switch (e) {
        case '"': s.push_back('"'); break;
        case '\\': s.push_back('\\'); break;
        case '/': s.push_back('/'); break;
        case 'b': s.push_back('\b'); break;
        case 'f': s.push_back('\f'); break;
        case 'n': s.push_back('\n'); break;
        case 'r': s.push_back('\r'); break;
        case 't': s.push_back('\t'); break;
        case 'u': {
          std::uint32_t u = 0;
          if (!hex4(u)) return false;
          if (u >= 0xDC00 && u <= 0xDFFF) return fail(p_ - 1, "lone leading surrogate in hex escape");
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (p_ >= end_) return fail_eof("EOF while parsing a string");
            if (*p_ != '\\') return fail(p_, "unexpected end of hex escape");
            ++p_;
            if (p_ >= end_) return fail_eof("EOF while parsing a string");
            if (*p_ != 'u') return fail(p_, "unexpected end of hex escape");
            ++p_;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(p_ - 1, "lone leading surrogate in hex escape");
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(s, u);
          break;
        }
        default: return fail(p_ - 1, "invalid escape");
      }
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool parse_number(Value& out) {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
      if (p_ >= end_) return fail(p_ - 1, "invalid number");
      if (!digit(*p_)) return fail(p_, "invalid number");
    }
    const char* int_start = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && digit(*p_)) return fail(p_, "invalid number");
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    std::size_t int_digits = static_cast<std::size_t>(p_ - int_start);
    bool is_float = false;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ >= end_) return fail_eof("EOF while parsing a value");
      if (!digit(*p_)) return fail(p_, "invalid number");
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    long long exponent = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      bool exp_negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
        exp_negative = *p_ == '-';
        ++p_;
      }
      if (p_ >= end_) return fail_eof("EOF while parsing a value");
      if (!digit(*p_)) return fail(p_, "invalid number");
      while (p_ < end_ && digit(*p_)) {
        if (exponent < 100000000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (exp_negative) exponent = -exponent;
    }
    if (!is_float) {
      std::uint64_t u = 0;
      auto r = std::from_chars(int_start, p_, u);
      if (r.ec == std::errc()) {
        if (!negative) {
          out = Value::u64(u);
          return true;
        }
        if (u == 0) {
          out = Value::u64(0);
          return true;
        }
        if (u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          out = Value::i64(static_cast<std::int64_t>(0 - u));
          return true;
        }
      }
      // Integers beyond 64 bits are read as doubles.
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; only overflow is refused.
      bool zero_integer_part = int_digits == 1 && *int_start == '0';
      if (exponent >= 0 && !zero_integer_part) {
        return fail(start, "number out of range");
      }
      d = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
      return fail(start, "invalid number");
    }
    out = Value(d);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const ReadOptions& options_;
  std::vector<DuplicateKey>* duplicates_;
  bool track_ = duplicates_ != nullptr;
  std::vector<PathStep> path_;
  std::size_t depth_ = 0;
  ParseError error_;
};

}  // namespace

std::expected<Value, ParseError> parse_json_text(std::string_view text, const ReadOptions& options) {
  return Reader(text, options, nullptr).run();
}

std::expected<Document, ParseError> parse_json_document(std::string_view text, const ReadOptions& options) {
  Document doc;
  auto v = Reader(text, options, &doc.duplicates).run();
  if (!v) return std::unexpected(v.error());
  doc.value = std::move(*v);
  return doc;
}

}  // namespace tarvel::json
