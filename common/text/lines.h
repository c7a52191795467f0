// Cutting a text into lines at the boundaries Python's str.splitlines knows, and putting
// parts back together.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvel::text {

// Lines of the UTF-8 text without their boundaries: LF, CR, CR LF (one boundary), VT, FF,
// 0x1C to 0x1E, U+0085, U+2028 and U+2029. A final boundary gives no empty last line, and
// the empty text gives no line at all.
std::vector<std::string> split_lines(std::string_view text);

// The non-empty parts between the separators: "a  b " gives "a" and "b".
std::vector<std::string> split_words(std::string_view text, char separator = ' ');

// The parts with `separator` between each two (Python's separator.join(parts)).
std::string join(const std::vector<std::string>& parts, std::string_view separator);

}  // namespace tarvel::text
