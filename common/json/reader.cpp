/*
 * Parses JSON text into a Value by recursive descent over one cursor, p_, which moves forward
 * through the caller's bytes. parse_value picks a routine from the first byte, and arrays and
 * objects call back into it after skipping spaces themselves. Each routine returns false once it
 * has stored error_, and the callers pass that false straight up to run(). Failure leaves depth_
 * and path_ as they were, so a Reader serves for one run only. Keys and strings are copied out, so
 * the result doesn't refer to the text.
 */
#include "common/json/reader.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>

#include <fmt/format.h>

namespace tarvel::json {

std::string ParseError::message() const { return fmt::format("{} at line {} column {}", reason, line, column); }

namespace {

// Objects at least this large get a hash index for the duplicate check while they are read.
constexpr std::size_t kIndexedObject = 16;

// Holds the state of one parse. It keeps pointers into the text and a reference to the options, so
// both must outlive it; the two entry functions use it as a temporary within a single expression.
class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& options, std::vector<DuplicateKey>* duplicates)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), options_(options),
        duplicates_(duplicates) {}

  // The first_value_only return comes before the second skip_space, so the end-of-text check is
  // bypassed in that mode.
  std::expected<Value, ParseError> run() {
    Value v;
    skip_space();
    if (!parse_value(v)) return std::unexpected(error_);
    if (options_.first_value_only) return v;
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

  // Finds the line by rescanning from the start, a cost paid only when parsing fails. A newline
  // belongs to the line it ends, as only those before `at` are counted. For "[1,]" the fault is at
  // offset 3, giving column 3 + 1 = 4; for "[" the end is offset 1 and nothing is added, giving
  // column 1.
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
    // The cast keeps bytes from 0x80 up from comparing as negative where char is signed, which
    // would let them into the loop.
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ') {
      // Indented text: skip runs of eight spaces at once.
      if (end_ - p_ >= 8) {
        std::uint64_t word;
        // memcpy permits a load at any alignment, and as all eight bytes are alike the comparison
        // holds in either byte order.
        std::memcpy(&word, p_, 8);
        if (word == 0x2020202020202020ull) {
          p_ += 8;
          continue;
        }
      }
      // Other control characters pass the loop's test but aren't JSON whitespace; p_ stays on them
      // for the caller to report.
      if (*p_ != ' ' && *p_ != '\n' && *p_ != '\t' && *p_ != '\r') return;
      ++p_;
    }
  }

  // Compares byte by byte so that the fault lands on the first wrong one: "trux" fails at column
  // 4, while "tru" runs out of text. What follows the word is left to the caller.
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

  // Expects p_ on the value's first byte, with spaces already skipped. `out` may hold an older
  // value when a key is repeated, so every successful branch must overwrite it, null included.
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
      case '"':
        ++p_;
        // make_string hands over an empty string, which matters because parse_string only appends.
        return parse_string(out.make_string());
      case '[': return parse_array(out);
      case '{': return parse_object(out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return parse_number(out);
        return fail(p_, "expected value");
    }
  }

  // Counts the container being opened before testing, so a max_depth of 128 admits 127 levels and
  // refuses the 128th. This also bounds the recursion of parse_value. The matching decrement is at
  // the end of parse_array and parse_object.
  bool enter(const char* at) {
    if (++depth_ >= options_.max_depth) return fail(at, "recursion limit exceeded");
    return true;
  }

  // Containers at one depth tend to be alike (lists of similar records), so each new one
  // reserves the size its predecessor at that depth ended with.
  std::size_t& size_hint(std::size_t depth) {
    // The outermost container has depth 1, so slot 0 stays unused. Resizing can move the vector,
    // and nested containers may cause it, so callers ask again instead of holding the reference
    // across a parse.
    if (depth >= hints_.size()) hints_.resize(depth + 1, 0);
    return hints_[depth];
  }

  bool parse_array(Value& out) {
    if (!enter(p_)) return false;
    ++p_;
    Array& items = out.make_array();
    items.reserve(size_hint(depth_));
    skip_space();
    if (p_ >= end_) return fail_eof("EOF while parsing a list");
    if (*p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        // The index is the size before the new element is added, so the first element gets 0.
        if (track_) path_.emplace_back(items.size());
        // Nested containers never touch this vector, so the slot stays put while it fills.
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
        // Checked here because parse_value would otherwise report the bracket as "expected value".
        // The fault is placed at the bracket, not the comma.
        if (*p_ == ']') return fail(p_, "trailing comma");
      }
    }
    // Must come before the decrement, while depth_ is still this container's own level.
    size_hint(depth_) = items.size();
    --depth_;
    return true;
  }

  bool parse_object(Value& out) {
    if (!enter(p_)) return false;
    ++p_;
    std::vector<Member>& members = out.make_object().members();
    members.reserve(size_hint(depth_));
    KeyIndex index;
    skip_space();
    if (p_ >= end_) return fail_eof("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ >= end_) return fail_eof("EOF while parsing an object");
        if (*p_ != '"') return fail(p_, "key must be a string");
        ++p_;
        // The key is read into a new last member, which a repeated key gives back.
        members.emplace_back();
        if (!parse_string(members.back().key)) return false;
        // parse_string has stopped just past the closing quote, so this is the offset DuplicateKey
        // promises. It has to be taken before spaces and the colon are skipped.
        const std::size_t key_end = static_cast<std::size_t>(p_ - begin_);
        skip_space();
        if (p_ >= end_) return fail_eof("EOF while parsing an object");
        if (*p_ != ':') return fail(p_, "expected `:`");
        ++p_;
        skip_space();
        // The path takes its own copy of the key, so parse_member can move the member's key away
        // and drop the member while the step remains.
        if (track_) path_.emplace_back(members.back().key);
        if (!parse_member(members, index, key_end)) return false;
        if (track_) path_.pop_back();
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
    size_hint(depth_) = members.size();
    --depth_;
    return true;
  }

  // Open-addressing index over a large object's members, built once it passes
  // kIndexedObject; slots hold member positions plus one.
  struct KeyIndex {
    std::vector<std::uint32_t> slots;
  };

  static std::size_t key_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // Linear probing from the key's hash. The mask works as a modulus only because the slot count is
  // a power of two, and the loop ends only because index_add keeps empty slots. Storing position +
  // 1 leaves 0 free to mean empty.
  static void index_place(KeyIndex& index, const std::vector<Member>& members, std::size_t position) {
    std::size_t mask = index.slots.size() - 1;
    std::size_t slot = key_hash(members[position].key) & mask;
    while (index.slots[slot] != 0) slot = (slot + 1) & mask;
    index.slots[slot] = static_cast<std::uint32_t>(position + 1);
  }

  // Adds the last member, keeping at most half the slots in use. The first call, at 16 members,
  // makes 64 slots and places the 15 earlier members before the new one; the 33rd member makes 66
  // > 64, so the table doubles to 128 and is refilled.
  static void index_add(KeyIndex& index, const std::vector<Member>& members) {
    if (members.size() * 2 > index.slots.size()) {
      index.slots.assign(index.slots.empty() ? 64 : index.slots.size() * 2, 0);
      for (std::size_t i = 0; i + 1 < members.size(); ++i) index_place(index, members, i);
    }
    index_place(index, members, members.size() - 1);
  }

  // Looks for the last member's key among the members before it.
  static Value* find_earlier(const KeyIndex& index, std::vector<Member>& members) {
    const std::string& key = members.back().key;
    const std::size_t earlier = members.size() - 1;
    if (index.slots.empty()) {
      for (std::size_t i = 0; i < earlier; ++i) {
        if (members[i].key == key) return &members[i].value;
      }
      return nullptr;
    }
    std::size_t mask = index.slots.size() - 1;
    std::size_t slot = key_hash(key) & mask;
    // An empty slot reads as 0 and ends the probe: had the key been added, it would sit before
    // that gap.
    while (std::uint32_t at = index.slots[slot]) {
      Member& m = members[at - 1];
      if (m.key == key) return &m.value;
      slot = (slot + 1) & mask;
    }
    return nullptr;
  }

  // Reads the last member's value straight into its place; a repeated key's value replaces
  // the first one's and is recorded.
  bool parse_member(std::vector<Member>& members, KeyIndex& index, std::size_t key_end) {
    // With repeats kept, no lookup happens, so no index is built and nothing is recorded in
    // duplicates_.
    if (options_.keep_duplicate_members) return parse_value(members.back().value);
    if (Value* existing = find_earlier(index, members)) {
      // `existing` stays valid through the nested parse, which doesn't touch this vector. Repeats
      // inside the new value are recorded before this one, since the record is added only after
      // the value has been read.
      if (!parse_value(*existing)) return false;
      if (duplicates_ != nullptr) {
        // The path's last step is this member itself; the record names the object.
        duplicates_->push_back(
            DuplicateKey{{path_.begin(), path_.end() - 1}, std::move(members.back().key), key_end});
      }
      // Dropping the spare member after its key is moved out keeps indexed positions correct,
      // because it was last and never indexed.
      members.pop_back();
      return true;
    }
    // Only keys not seen before get here. Once the index exists each new one must be added, or a
    // later repeat would be missed.
    if (!index.slots.empty() || members.size() >= kIndexedObject) index_add(index, members);
    return parse_value(members.back().value);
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

  // Writes one code point in one to four bytes: 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F 98
  // 80. Surrogates must be combined or refused beforehand, as parse_string does, since they aren't
  // tested here.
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
    // The bounds test comes first, so a sequence cut off by the end of the text yields 0 without
    // reading past it.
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
      // After F0 a second byte below 0x90 would be overlong; after F4 one from 0x90 up would pass
      // U+10FFFF. Lead bytes 80 to C1 and F5 to FF match no branch and yield 0.
      if (c == 0xF0 && b(1) < 0x90) return 0;
      if (c == 0xF4 && b(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  // p_ is just after the opening quotation mark.
  bool parse_string(std::string& s) {
    for (;;) {
      // One run up to the next quotation mark, escape or fault, UTF-8 checked in place.
      const char* run = p_;
      while (p_ < end_) {
        // Eight plain ASCII bytes at a time: none is a quotation mark, a backslash, a
        // control character or above 0x7F.
        while (end_ - p_ >= 8) {
          std::uint64_t w;
          std::memcpy(&w, p_, 8);
          constexpr std::uint64_t ones = 0x0101010101010101ull;
          constexpr std::uint64_t highs = 0x8080808080808080ull;
          std::uint64_t quote = w ^ (ones * '"');
          std::uint64_t slash = w ^ (ones * '\\');
          // XOR turns a matching byte into 0, and subtracting 1 from it sets its top bit, which
          // ~quote lets through. Subtracting 0x20 does the same for control characters, and `w`
          // itself shows bytes from 0x80 up. A borrow can flag a neighbour wrongly, but only
          // beside a real hit, and the byte-wise code below then decides.
          std::uint64_t special = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | (w - ones * 0x20) | w;
          if ((special & highs) != 0) break;
          p_ += 8;
        }
        if (p_ >= end_) break;
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c < 0x80) {
          if (c == '"' || c == '\\' || c < 0x20) break;
          ++p_;
          continue;
        }
        std::size_t n = utf8_sequence(p_);
        if (n == 0) break;
        p_ += n;
      }
      s.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ >= end_) return fail_eof("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail(p_, "control character (\\u0000-\\u001F) found while parsing a string");
      // A byte from 0x80 up stops the run only when utf8_sequence returned 0, so here it is
      // certainly invalid.
      if (c >= 0x80) return fail(p_, "invalid unicode code point");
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
          // hex4 has moved past the four digits, so p_ - 1 puts the fault on the last of them.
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

  // Checks the JSON grammar by hand first, because from_chars accepts forms JSON forbids, such as
  // leading zeros. The marked-off text is then converted as an integer or a double.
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
      // "01" is refused at its second digit, while "0" followed by anything but a digit ends the
      // integer part.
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
        // Growth stops at nine significant digits, so an endless exponent can't overflow. The
        // conversion reads the text itself and doesn't use this number.
        if (exponent < 100000000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (exp_negative) exponent = -exponent;
    }
    if (!is_float) {
      std::uint64_t u = 0;
      // Starts after the minus sign, which from_chars doesn't accept for unsigned types. A
      // magnitude beyond 64 bits gives an error and falls through to the double conversion.
      auto r = std::from_chars(int_start, p_, u);
      if (r.ec == std::errc()) {
        if (!negative) {
          out = Value::u64(u);
          return true;
        }
        if (u == 0) {
          out = options_.negative_zero_signed ? Value::i64(0) : Value::u64(0);
          return true;
        }
        // The limit is 2^63, the magnitude of INT64_MIN. Negating in unsigned arithmetic avoids
        // signed overflow: for 2^63, 0 - u is 2^63 again, which converts to INT64_MIN. One more,
        // -9223372036854775809, becomes a double.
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
  // Initialised from duplicates_, so it must stay declared after it. Without a list to fill, no
  // path is kept.
  bool track_ = duplicates_ != nullptr;
  std::vector<PathStep> path_;
  std::vector<std::size_t> hints_;
  std::size_t depth_ = 0;
  ParseError error_;
};

}  // namespace

std::expected<Value, ParseError> parse_json_text(std::string_view text, const ReadOptions& options) {
  return Reader(text, options, nullptr).run();
}

// A non-null list switches path tracking on. On failure `doc` is discarded together with any
// repeats already recorded.
std::expected<Document, ParseError> parse_json_document(std::string_view text, const ReadOptions& options) {
  Document doc;
  auto v = Reader(text, options, &doc.duplicates).run();
  if (!v) return std::unexpected(v.error());
  doc.value = std::move(*v);
  return doc;
}

}  // namespace tarvel::json
