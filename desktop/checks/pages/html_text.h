// Plain-text reading of outside pages made for people: character references, visible
// text lines and table cells, with substring searches instead of an HTML parser. Texts
// are UTF-8; every cut falls on one of the ASCII characters searched for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvel::checks {

// Decimal and hexadecimal references (one "+" allowed before the digits, Unicode scalar
// values only) and lt, gt, amp, quot, apos, nbsp, each name of 1 to 32 bytes ending in ";".
// Anything else keeps its "&"; an inserted character is never read again.
std::string html_unescape(std::string_view text);

// The page's visible text lines in order, each trimmed of white space, none empty. Every
// tag ends a line; comments and attribute values never show; script and style contents
// are kept as written, references undecoded. Unterminated markup drops the rest.
std::vector<std::string> html_text_lines(std::string_view page);

// One table cell's inner HTML as one line: markup removed (then references decoded, so a
// decoded "<" stays), white space runs collapsed to one space, nothing at either end.
std::string html_cell_text(std::string_view html);

}  // namespace tarvel::checks
