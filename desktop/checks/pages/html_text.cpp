/*
 * Reads markup as plain text by searching for "<" and ">" without building a tree. html_text_lines
 * walks a page from one "<" to the next and hands the text between to a LineCollector, which is
 * flushed at tags and comments; html_cell_text strips a fragment and squeezes it into one line.
 * Both decode references through html_unescape, script and style contents excepted, and only after
 * the markup is cut away, so a decoded "<" is not taken for a tag. Quotes can hide a ">" from the
 * line reader, but not from the cell reader.
 */
#include "desktop/checks/pages/html_text.h"

#include <cstdint>
#include <optional>

#include "common/text/lines.h"
#include "common/text/unicode.h"

namespace tarvel::checks {
namespace {

// Counts the bytes between "&" and ";", the "#" and "x" included: "#", 29 zeros and "65" make 32
// and still decode.
constexpr std::size_t kMaxReferenceName = 32;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

int digit_value(char c, unsigned base) {
  int value = -1;
  if (is_ascii_digit(c)) {
    value = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    value = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    value = c - 'A' + 10;
  }
  // The base check lets one function serve both number forms: "a" gives 10, which is a digit in
  // base 16 and refused in base 10.
  return value >= 0 && static_cast<unsigned>(value) < base ? value : -1;
}

// Digits with at most one leading "+", as a code point that is a Unicode scalar value.
std::optional<char32_t> parse_code_point(std::string_view digits, unsigned base) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int digit = digit_value(c, base);
    if (digit < 0) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    // Checked after each digit, so value is below 2^32 before the next multiplication and 64 bits
    // cannot wrap, however many digits follow. Leading zeros cost nothing.
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// An empty result tells html_unescape to keep the "&" as text. Names are compared with case, so
// "Amp" is unknown.
std::optional<std::string> decode_reference(std::string_view name) {
  if (name.empty() || name.size() > kMaxReferenceName) return std::nullopt;
  std::optional<char32_t> code;
  if (name.front() == '#') {
    std::string_view number = name.substr(1);
    if (!number.empty() && (number.front() == 'x' || number.front() == 'X')) {
      code = parse_code_point(number.substr(1), 16);
    } else {
      code = parse_code_point(number, 10);
    }
  } else if (name == "lt") {
    code = U'<';
  } else if (name == "gt") {
    code = U'>';
  } else if (name == "amp") {
    code = U'&';
  } else if (name == "quot") {
    code = U'"';
  } else if (name == "apos") {
    code = U'\'';
  } else if (name == "nbsp") {
    // The no-break space counts as white space for the trimming and collapsing that come after
    // decoding.
    code = 0xA0;
  }
  if (!code) return std::nullopt;
  std::string out;
  text::append_utf8(out, *code);
  return out;
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of the lower-case `needle` in `haystack`, ASCII case ignored.
std::size_t find_ascii_nocase(std::string_view haystack, std::string_view needle) {
  // Only the haystack is lowered, so a needle with a capital letter would never match.
  for (std::size_t at = 0; at + needle.size() <= haystack.size(); ++at) {
    std::size_t k = 0;
    while (k < needle.size() && lower_ascii(haystack[at + k]) == needle[k]) ++k;
    if (k == needle.size()) return at;
  }
  return std::string_view::npos;
}

// The ">" that ends markup whose "<" is at `rest[0]`; quotes count only in start tags.
std::size_t markup_end(std::string_view rest) {
  // Reads rest[1], so the caller must make sure there are two bytes. For an end tag the second
  // byte is "/", and its first ">" ends it even inside quotes.
  bool quotes = is_ascii_letter(rest[1]);
  char quote = 0;
  for (std::size_t at = 2; at < rest.size(); ++at) {
    char c = rest[at];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (quotes && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == '>') {
      return at;
    }
  }
  return std::string_view::npos;
}

// The characters after the "<" up to white space, "/" or the end of the markup.
std::string markup_name(std::string_view markup) {
  std::size_t at = 1;
  while (at < markup.size()) {
    // For an end tag this stops at once and the name is empty, which keeps "</script>" from being
    // taken for the start of a script.
    if (markup[at] == '/' || markup[at] == '>') break;
    text::CodePoint c = text::decode_utf8(markup, at);
    if (text::is_space(c.value)) break;
    at += c.length;
  }
  return text::ascii_lower(markup.substr(1, at - 1));
}

class LineCollector {
 public:
  void add(std::string_view text) { pending_.append(text); }

  void flush(bool decode) {
    std::string text = decode ? html_unescape(pending_) : std::move(pending_);
    // The move above leaves pending_ in an unspecified state, so it is cleared before more text is
    // added. Splitting comes after decoding, so a decoded line feed also ends a line.
    pending_.clear();
    for (const std::string& line : text::split_lines(text)) {
      std::string_view trimmed = text::trim_space(line);
      if (!trimmed.empty()) lines_.emplace_back(trimmed);
    }
  }

  std::vector<std::string> take() { return std::move(lines_); }

 private:
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace

std::string html_unescape(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, amp - at));
    std::size_t semicolon = text.find(';', amp + 1);
    std::optional<std::string> decoded;
    // Takes the nearest ";", even past another "&". In "&foo &amp;" the first name is "foo &amp",
    // which is unknown; only that "&" is copied, and the scan goes on right behind it and still
    // finds "&amp;".
    if (semicolon != std::string_view::npos) decoded = decode_reference(text.substr(amp + 1, semicolon - amp - 1));
    if (decoded) {
      out.append(*decoded);
      at = semicolon + 1;
    } else {
      out.push_back('&');
      at = amp + 1;
    }
  }
  return out;
}

std::vector<std::string> html_text_lines(std::string_view page) {
  LineCollector lines;
  std::string_view rest = page;
  while (true) {
    std::size_t open = rest.find('<');
    if (open == std::string_view::npos) {
      lines.add(rest);
      lines.flush(true);
      return lines.take();
    }
    lines.add(rest.substr(0, open));
    rest.remove_prefix(open);

    if (rest.starts_with("<!--")) {
      lines.flush(true);
      // Searched from the "<" itself, so "<!-->" is already a whole comment.
      std::size_t close = rest.find("-->");
      // The text before the comment was flushed above, so it survives when the comment never ends.
      if (close == std::string_view::npos) return lines.take();
      rest.remove_prefix(close + 3);
      continue;
    }

    char next = rest.size() > 1 ? rest[1] : '\0';
    if (rest.size() > 1 && (is_ascii_letter(next) || next == '!' || next == '/' || next == '?')) {
      std::size_t end = markup_end(rest);
      // Flushed before the end is checked, so "text<b" still gives "text".
      lines.flush(true);
      if (end == std::string_view::npos) return lines.take();
      std::string name = markup_name(rest.substr(0, end + 1));
      rest.remove_prefix(end + 1);
      // The whole name is compared, so "<scripts>" is an ordinary tag and its text is decoded.
      if (name == "script" || name == "style") {
        std::size_t close = find_ascii_nocase(rest, std::string("</").append(name));
        std::size_t length = close == std::string_view::npos ? rest.size() : close;
        lines.add(rest.substr(0, length));
        lines.flush(false);
        // Stops in front of "</script", which the next turn reads as a normal end tag. Without
        // one, the rest of the page is content.
        rest.remove_prefix(length);
      }
      continue;
    }

    // A "<" that starts no markup goes back into the pending text without a flush, so "a < b"
    // stays one line.
    lines.add("<");
    rest.remove_prefix(1);
  }
}

std::string html_cell_text(std::string_view html) {
  std::string plain;
  std::size_t at = 0;
  while (at < html.size()) {
    std::size_t open = html.find('<', at);
    if (open == std::string_view::npos) {
      plain.append(html.substr(at));
      break;
    }
    // Removed tags leave nothing behind: "a<br>b" becomes "ab".
    plain.append(html.substr(at, open - at));
    std::size_t close = html.find('>', open + 1);
    // A "<" without a later ">" drops the rest, so "a < b" gives "a".
    if (close == std::string_view::npos) break;
    at = close + 1;
  }
  std::string decoded = html_unescape(plain);

  std::string out;
  std::size_t word_start = std::string::npos;
  auto end_word = [&](std::size_t end) {
    if (word_start == std::string::npos) return;
    // The space goes in front of a word once there is an earlier one, so neither end gets one.
    if (!out.empty()) out.push_back(' ');
    out.append(decoded, word_start, end - word_start);
    word_start = std::string::npos;
  };
  for (std::size_t i = 0; i < decoded.size();) {
    text::CodePoint c = text::decode_utf8(decoded, i);
    if (text::is_space(c.value)) {
      end_word(i);
    } else if (word_start == std::string::npos) {
      word_start = i;
    }
    i += c.length;
  }
  // The last word has no white space after it to close it.
  end_word(decoded.size());
  return out;
}

}  // namespace tarvel::checks
