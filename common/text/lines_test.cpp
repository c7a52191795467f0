/*
 * Tests line cutting, word cutting and joining with fixed cases, and compares split_lines with
 * Python's str.splitlines on 3000 generated texts. The script reads each text as hex, and both
 * sides reduce their result to a line count, a space and the lines in hex with commas between
 * them, so plain strings are compared.
 */
#include "common/text/lines.h"
#include "tests/helpers/python_lines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tarvel::text {
namespace {

using Lines = std::vector<std::string>;

TEST(SplitLines, BoundariesAndTheLastLine) {
  // Some literals below are cut in two after a hex escape, because the escape would otherwise take
  // a following hex digit such as d into its value.
  struct Case {
    std::string text;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"a\r\rb\r", {"a", "", "b"}},
      {"a\vb\fc\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"}},
      {"a\x1f" "b\tc", {"a\x1f" "b\tc"}},
      {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d", {"a", "b", "c", "d"}},
      {"节点\xe2\x80\xa9", {"节点"}},
      // U+0085 only as a whole character: a stray continuation byte is no boundary.
      {"a\x85" "b", {"a\x85" "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

TEST(SplitLines, EqualsPythonsSplitlinesOnGeneratedTexts) {
  // The fixed seed gives the same texts in every run, so a failure can be repeated.
  std::mt19937 rng(65);
  // Real boundaries are mixed with near misses such as 0x1F, tab and U+00A0, which must not cut a
  // line. Each piece is whole UTF-8, because the script decodes strictly and would stop at a stray
  // byte.
  const std::vector<std::string> pieces = {"\n", "\r", "\r\n", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x1f",
                                           "\t", " ", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xc2\xa0",
                                           "a", "Z", "节", "😀", "\x7f", ""};
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    int n = static_cast<int>(rng() % 10);
    for (int j = 0; j < n; ++j) t += pieces[rng() % pieces.size()];
    texts.push_back(t);
  }
  auto answers = tarvel::testing::python_lines_of_hex(R"(import sys
for line in sys.stdin:
    lines = bytes.fromhex(line.strip()).decode().splitlines()
    print(len(lines), ",".join(l.encode().hex() for l in lines))
)", texts);
  ASSERT_TRUE(answers);
  const std::vector<std::string>& expected = *answers;
  // Guards the indexing of expected below.
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    Lines lines = split_lines(texts[i]);
    // The count keeps no line apart from one empty line: the first gives "0 " and the second "1 ",
    // with no hex after either.
    std::string got = std::to_string(lines.size()) + " ";
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (k) got += ",";
      got += tarvel::testing::hex_bytes(lines[k]);
    }
    EXPECT_EQ(got, expected[i]) << tarvel::testing::hex_bytes(texts[i]);
  }
}

TEST(SplitWords, LeavesOutEmptyParts) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(split_words(""), Words{});
  EXPECT_EQ(split_words("   "), Words{});
  EXPECT_EQ(split_words("/opt/chrome --type=renderer  --lang=en-US "), (Words{"/opt/chrome", "--type=renderer", "--lang=en-US"}));
  EXPECT_EQ(split_words("a,,b", ','), (Words{"a", "b"}));
}

TEST(Join, PutsTheSeparatorBetweenEachTwoParts) {
  EXPECT_EQ(join({}, "、"), "");
  EXPECT_EQ(join({"a"}, "、"), "a");
  // An empty part is kept and has a separator on both sides, whereas split_words would drop it.
  EXPECT_EQ(join({"a", "", "c"}, " · "), "a ·  · c");
}

}  // namespace
}  // namespace tarvel::text
