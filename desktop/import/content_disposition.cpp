/*
 * Finds the file name in a content-disposition header. The header is cut into parameter texts;
 * each is split at its first "=", its name lowercased and its value unquoted. A plain filename
 * parameter ends the search at once, whereas starred names are collected as pieces per group until
 * the header is used up. Only then are the filename group's pieces sorted, joined as bytes and
 * decoded with the charset they name, because a percent-encoded character may be split between two
 * pieces.
 */
#include "desktop/import/content_disposition.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/text/regex.h"
#include "common/text/unicode.h"
#include "desktop/import/py_text.h"
#include "desktop/settings/full_lower.h"

namespace tarvel::imports {

namespace {

// One starred parameter, such as filename*0*. The number stays empty for filename* and for digits
// too large for 64 bits; encoded is set by a trailing star in the name.
struct Continuation {
  std::optional<std::uint64_t> number;
  std::string value;
  bool encoded = false;
};

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Makes one pass from left to right and does not rescan what it has put in, so four backslashes
// become two, not one. The text to find must not be empty, or the index would stop advancing.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (std::string_view(s).substr(i).starts_with(from)) {
      out.append(to);
      i += from.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// Python's _parseparam: ";" inside an odd number of (unescaped) double quotes does not
// split. Counting from running totals keeps long headers linear.
std::vector<std::string> parameter_texts(std::string_view header) {
  std::string s = ";";
  s.append(header);
  std::vector<std::size_t> quotes(s.size() + 1, 0);
  std::vector<std::size_t> pairs(s.size() + 1, 0);  // pairs[i]: backslash-quote pairs whose quote lies before i
  for (std::size_t i = 0; i < s.size(); ++i) {
    quotes[i + 1] = quotes[i] + (s[i] == '"' ? 1 : 0);
    pairs[i + 1] = pairs[i] + (i > 0 && s[i - 1] == '\\' && s[i] == '"' ? 1 : 0);
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size() && s[start] == ';') {
    ++start;
    std::size_t end = s.find(';', start);
    // For filename="a\";b" the semicolon after the escaped quote has two quotes and one pair
    // before it: 2 - 1 is odd, so the search goes on.
    auto odd = [&](std::size_t at) {
      // Quotes and escaped quotes that lie wholly inside [start, at).
      std::size_t q = quotes[at] - quotes[start];
      std::size_t p = pairs[at] - pairs[start + 1 > at ? at : start + 1];
      return (q - p) % 2 == 1;
    };
    while (end != std::string::npos && end > start && odd(end)) end = s.find(';', end + 1);
    // No splitting semicolon is left, also when a quote is never closed: the rest of the header is
    // one parameter.
    if (end == std::string::npos) end = s.size();
    out.emplace_back(text::trim_space(std::string_view(s).substr(start, end - start)));
    start = end;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) text::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string ascii_with_replacement(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
    } else {
      text::append_utf8(out, 0xFFFD);
    }
  }
  return out;
}

// Knows Latin-1 and UTF-8 by several spellings, after lowercasing and turning "_" into "-", so
// ISO_8859-1 matches. With any other charset each byte from 0x80 up becomes U+FFFD: the two bytes
// of gbk''%B6%A9 give two of them.
std::string decode_charset(std::string_view charset, std::string_view bytes) {
  std::string name = text::ascii_lower(charset);
  std::replace(name.begin(), name.end(), '_', '-');
  if (name == "l1" || name == "latin1" || name == "latin-1" || name == "iso8859-1" || name == "iso-8859-1") {
    return latin1_to_utf8(bytes);
  }
  if (name == "utf8" || name == "utf-8") return utf8_replace(bytes);
  return ascii_with_replacement(bytes);
}

// The group's pieces joined: one byte per character up to U+00FF; percent escapes in
// encoded pieces.
std::string continuation_bytes(const std::vector<Continuation>& pieces) {
  std::string bytes;
  for (const auto& piece : pieces) {
    const std::string& v = piece.value;
    for (std::size_t i = 0; i < v.size();) {
      text::CodePoint cp = text::decode_utf8(v, i);
      // Both hex digits must be there; otherwise the "%" is kept as an ordinary character.
      if (piece.encoded && cp.value == '%' && i + 2 < v.size() && hex_value(static_cast<unsigned char>(v[i + 1])) >= 0 &&
          hex_value(static_cast<unsigned char>(v[i + 2])) >= 0) {
        bytes.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(v[i + 1])) * 16 +
                                          hex_value(static_cast<unsigned char>(v[i + 2]))));
        i += 3;
        continue;
      }
      if (cp.value <= 0xFF) {
        bytes.push_back(static_cast<char>(cp.value));
      } else if (piece.encoded) {
        text::append_utf8(bytes, cp.value);
      } else {
        // A plain piece cannot hold a character above U+00FF as one byte, so 中 ends up as a
        // question mark.
        bytes.push_back('?');
      }
      i += cp.length;
    }
  }
  return bytes;
}

std::string group_file_name(std::vector<Continuation> pieces) {
  // Pieces without a number come first, then ascending numbers; the sort is stable, so equal ones
  // keep header order. Thus *1=b, *=first, *0=a joins to firstab.
  std::stable_sort(pieces.begin(), pieces.end(), [](const Continuation& a, const Continuation& b) {
    if (!a.number) return b.number.has_value();
    return b.number && *a.number < *b.number;
  });
  std::string bytes = continuation_bytes(pieces);
  bool encoded = std::any_of(pieces.begin(), pieces.end(), [](const Continuation& c) { return c.encoded; });
  if (!encoded) return std::string(py_strip(latin1_to_utf8(bytes)));
  // Stays in force when the text lacks two apostrophes, and then nothing is cut off the front.
  std::string charset = "us-ascii";
  std::string_view text = bytes;
  if (std::size_t first = text.find('\''); first != std::string_view::npos) {
    if (std::size_t second = text.find('\'', first + 1); second != std::string_view::npos) {
      charset = std::string(text.substr(0, first));
      text = text.substr(second + 1);
    }
  }
  // The text wrapped in quotes and unquoted: backslash pairs inside collapse. Working on
  // the bytes is the same as on their Latin-1 characters.
  std::string collapsed = replace_all(replace_all(std::string(text), "\\\\", "\\"), "\\\"", "\"");
  return std::string(py_strip(decode_charset(charset, collapsed)));
}

}  // namespace

std::string email_unquote(std::string_view s) {
  // A lone quote is both first and last character; the length test keeps it from being stripped as
  // a pair.
  if (s.size() > 1) {
    if (s.front() == '"' && s.back() == '"') {
      return replace_all(replace_all(std::string(s.substr(1, s.size() - 2)), "\\\\", "\\"), "\\\"", "\"");
    }
    if (s.front() == '<' && s.back() == '>') return std::string(s.substr(1, s.size() - 2));
  }
  return std::string(s);
}

std::string content_disposition_file_name(std::optional<std::string_view> header) {
  static const text::Regex* continuation =
      new text::Regex(text::Regex::must(R"(\A(?P<name>\w+)\*(?:(?P<num>[0-9]+)\*?)?\z)"));
  std::vector<std::string> params = parameter_texts(header.value_or(""));
  std::vector<std::pair<std::string, std::vector<Continuation>>> groups;
  // Entry 0 is the disposition type, so filename=x.yaml alone gives no name.
  for (std::size_t i = 1; i < params.size(); ++i) {
    std::string_view param = params[i];
    std::size_t eq = param.find('=');
    std::string name = settings::full_lowercase(text::trim_space(param.substr(0, eq)));
    std::string value =
        email_unquote(eq == std::string_view::npos ? std::string_view{} : text::trim_space(param.substr(eq + 1)));
    auto match = continuation->search(name);
    if (!match) {
      // Returns even when starred pieces were seen earlier, and with an empty name when the
      // parameter has no "=".
      if (name == "filename") return std::string(py_strip(value));
      continue;
    }
    Continuation piece;
    piece.encoded = name.ends_with('*');
    if (auto digits = match->group(2)) {
      std::uint64_t number = 0;
      bool fits = true;
      for (char c : *digits) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying that number * 10 + digit still fits 64 bits. Twenty nines fail
        // at the last digit; the wrapped result is then not used.
        if (number > (UINT64_MAX - digit) / 10) fits = false;
        number = number * 10 + digit;
      }
      if (fits) piece.number = number;
    }
    piece.value = std::move(value);
    std::string group = settings::full_lowercase(*match->group(1));
    auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == group; });
    if (found == groups.end()) {
      groups.emplace_back(std::move(group), std::vector<Continuation>{});
      // emplace_back may move the vector's storage, so the iterator is taken afresh.
      found = groups.end() - 1;
    }
    found->second.push_back(std::move(piece));
  }
  for (auto& [group, pieces] : groups) {
    if (group == "filename") return group_file_name(std::move(pieces));
  }
  return {};
}

}  // namespace tarvel::imports
