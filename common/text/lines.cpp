/*
 * Cuts text into lines or words and joins parts again. Line cutting walks whole code points with
 * decode_utf8, so a boundary of several bytes is recognised and a byte inside another character is
 * not taken for one. Word cutting looks for a single separator byte.
 */
#include "common/text/lines.h"

#include "common/text/unicode.h"

namespace tarvel::text {
namespace {

bool is_line_boundary(char32_t c) {
  switch (c) {
    case '\n': case '\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    CodePoint c = decode_utf8(text, at);
    if (!is_line_boundary(c.value)) {
      at += c.length;
      continue;
    }
    lines.emplace_back(text.substr(start, at - start));
    at += c.length;
    // CR LF is one boundary: in "a\r\nb" the CR moves at from 1 to 2, the LF moves it to 3, and
    // the next line starts at b.
    if (c.value == '\r' && at < text.size() && text[at] == '\n') ++at;
    start = at;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::vector<std::string> split_words(std::string_view text, char separator) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find(separator, at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) words.emplace_back(text.substr(at, end - at));
    // Without a further separator this steps to size + 1, which still ends the loop.
    at = end + 1;
  }
  return words;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace tarvel::text
