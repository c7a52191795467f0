/*
 * Pins down the three text readers with one table of inputs and expected results for each. The
 * loops use EXPECT_EQ and stream the input into the message, so a failing case names itself and
 * the cases after it still run. The cases share no state and can be added or reordered freely.
 */
#include "desktop/checks/pages/html_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvel::checks {
namespace {

using Lines = std::vector<std::string>;

// "&" + name + ";", built by appending (g++ 12 misreports literal + string at -O3).
std::string reference(const std::string& name) { return std::string("&").append(name).append(";"); }

// Refused references must come back byte for byte. Limits are tested from both sides, such as
// 10FFFF against 110000 and names of 32 against 33 bytes. "&#x100000041;" is 2^32 + 0x41 and would
// turn into "A" if the value wrapped at 32 bits. The literal for "a&nbsp;b" is split before the
// "b" because "b" is a hex digit and would otherwise join the escape.
TEST(HtmlUnescape, DecodesOnlyWholeKnownReferencesOnce) {
  struct Case {
    std::string text;
    std::string decoded;
  } cases[] = {
      {"fish &amp; chips", "fish & chips"},
      {"&amp;lt;", "&lt;"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&#x+41;&#+65;", "AA"},
      {"&#-65;", "&#-65;"},
      {"&#x;", "&#x;"},
      {"&#;", "&#;"},
      {"&#+;", "&#+;"},
      {"&#x+;", "&#x+;"},
      {"&#++65;", "&#++65;"},
      {"&#6a5;", "&#6a5;"},
      {"&#xD800;", "&#xD800;"},
      {"&#xDFFF;", "&#xDFFF;"},
      {"&#x110000;", "&#x110000;"},
      {"&#x10FFFF;", "\xf4\x8f\xbf\xbf"},
      {"&#4294967296;", "&#4294967296;"},
      {"&#x100000041;", "&#x100000041;"},
      {"&#00000000000000000065;", "A"},
      {"a&nbsp;b", "a\xc2\xa0" "b"},
      {"&NBSP;&Amp;&copy;&lt", "&NBSP;&Amp;&copy;&lt"},
      {"&quot;&apos;&gt;", "\"'>"},
      {"&foo &amp;", "&foo &"},
      {"&&amp;", "&&"},
      {"&;", "&;"},
      {reference(std::string(33, 'a')), reference(std::string(33, 'a'))},
      {reference(std::string(32, 'a')), reference(std::string(32, 'a'))},
      // A numeric name past 32 bytes is not looked up, though its value would fit.
      {reference(std::string(1, '#') + std::string(30, '0') + "65"), reference(std::string(1, '#') + std::string(30, '0') + "65")},
      {reference(std::string(1, '#') + std::string(29, '0') + "65"), "A"},
      {"&#0;", std::string(1, '\0')},
      {"no references", "no references"},
      {"", ""},
      {"tail &", "tail &"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_unescape(c.text), c.decoded) << c.text;
}

// Whole lists are compared, so an extra or empty line fails as well. The two "title" forms differ
// on purpose of the rule: a quoted ">" is skipped in "<a" but ends "</a". The "never closed" cases
// show that an open script keeps its text while an open comment loses it.
TEST(HtmlTextLines, TagsCommentsScriptsAndStrayLessThanSigns) {
  struct Case {
    std::string page;
    Lines lines;
  } cases[] = {
      {"<p>Hello<br>World", {"Hello", "World"}},
      {"a &lt; b", {"a < b"}},
      {"a < b", {"a < b"}},
      {"x<5 and y<é", {"x<5 and y<é"}},
      {"<script>if (a <b && c) x = '&amp;';</script>after", {"if (a <b && c) x = '&amp;';", "after"}},
      {"<SCRIPT type=x>a<b</ScRiPt>c", {"a<b", "c"}},
      {"<style>p > a { }\n.x{}</style>", {"p > a { }", ".x{}"}},
      {"<script>never closed &amp; <p>", {"never closed &amp; <p>"}},
      {"<scripts>a &amp; b</scripts>", {"a & b"}},
      {"one<!-- hidden <p> -->two", {"one", "two"}},
      {"one<!-->two", {"one", "two"}},
      // The "-->" search starts at the "<", so "<!--->" closes itself.
      {"one<!--->two-->three", {"one", "two-->three"}},
      {"one<!-- never closed <p>two", {"one"}},
      {"before<a title='x>y'>after", {"before", "after"}},
      {"before<a title=\"x>y\">after", {"before", "after"}},
      {"before</a title='>'>after", {"before", "'>after"}},
      {"<!DOCTYPE html><?xml v?>text", {"text"}},
      {"<div>  203.0.113.9  <br>\n\n  Tokyo  </div>", {"203.0.113.9", "Tokyo"}},
      {"a\r\nb\u2028c\xc2\xa0\t", {"a", "b", "c"}},
      {"&amp;#65;", {"&#65;"}},
      {"ends with <", {"ends with <"}},
      {"text<b", {"text"}},
      {"text<b title='>", {"text"}},
      {"", {}},
      {"<p></p><br/>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(html_text_lines(c.page), c.lines) << c.page;
}

// "a < b" and the quoted ">" give other results here than in html_text_lines, because a cell's "<"
// always opens markup and the first ">" closes it.
TEST(HtmlCellText, MarkupThenReferencesThenWhiteSpace) {
  struct Case {
    std::string html;
    std::string text;
  } cases[] = {
      {"<td><b>203.0.113.9</b></td>", "203.0.113.9"},
      {"\n  Tokyo&nbsp;Japan \r\n", "Tokyo Japan"},
      {"&lt;b&gt;", "<b>"},
      {"a < b", "a"},
      {"<a href='x>y'>z", "y'>z"},
      {"one\t\u3000two <br> three", "one two three"},
      {"", ""},
      {"  \xc2\xa0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_cell_text(c.html), c.text) << c.html;
}

}  // namespace
}  // namespace tarvel::checks
