/*
 * Tests trimming, case mapping, counting, decoding and quoting with fixed cases, and compares
 * py_upper with Python's str.upper on 4000 generated texts. The script reads those texts as hex
 * and answers each with its upper case in hex or with the word skip. Stray bytes come up in
 * several tests because the functions treat them differently: trimming and case mapping keep them,
 * counting takes them one by one, and quoting escapes them.
 */
#include "common/text/unicode.h"
#include "tests/helpers/python_lines.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tarvel::text {
namespace {

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\u3000\u00A0x\u2003\u0085", "x"},
      {"\v\fy\u205F", "y"},
      {"   ", ""},
      {"", ""},
      {"\u200Bz", "\u200Bz"},          // zero width space is not white space
      {" \xFF ", "\xFF"},                // a stray byte stays
      {"\x1F a", "\x1F a"},              // a control character is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(trim_space(c.in), c.out) << c.in;
}

TEST(ToLower, UsesSimpleMappingsAndKeepsStrayBytes) {
  EXPECT_EQ(to_lower("Claude.EXE"), "claude.exe");
  // A simple mapping gives one code point and ignores the neighbours, so U+0130 becomes a plain i
  // and the Σ at the end becomes σ. py_lower differs on both.
  EXPECT_EQ(to_lower("ÄÖÜ\u0130Σ"), "äöüiσ");
  EXPECT_EQ(to_lower("A\xFFZ"), "a\xFFz");
  EXPECT_EQ(ascii_lower("ÄBC"), "Äbc");
}

TEST(PyUpper, FullMappingsAndStrayBytes) {
  EXPECT_EQ(py_upper("straße ﬁ ŉ"), "STRASSE FI ʼN");
  // FF splits the text into two runs, and the ß after it is still mapped. The cut sequence at the
  // end is two stray bytes, and both come back unchanged.
  EXPECT_EQ(py_upper("a\xFFß\xE4\xB8"), "A\xFFSS\xE4\xB8");
  // The last character lies above U+FFFF, so it reaches ICU as a surrogate pair.
  EXPECT_EQ(py_upper("ı i \U00010428"), "I I \U00010400");
  EXPECT_EQ(py_upper(""), "");
}

// Python's str.upper() is the rule; texts with a character Python's Unicode tables do not
// assign yet are left out.
TEST(PyUpper, EqualsPythonsUpperOnGeneratedTexts) {
  std::mt19937 rng(33);
  // About half of the characters come from this list, since random code points would seldom hit
  // one whose upper case is longer than itself.
  const std::vector<std::string> pieces = {"ß", "ﬁ", "ﬃ", "ŉ", "ΐ", "ᾳ", "ᾼ", "ǅ", "ǰ", "ı", "İ", "i", "é", "ς",
                                           "\u0345", "ﬓ", "a", "Z", "1", " ", "中", "\U0001E922"};
  std::vector<std::string> texts;
  for (int i = 0; i < 4000; ++i) {
    std::string t;
    int n = static_cast<int>(rng() % 6) + 1;
    for (int j = 0; j < n; ++j) {
      if (rng() % 2 == 0) {
        t += pieces[rng() % pieces.size()];
        continue;
      }
      char32_t c = static_cast<char32_t>(rng() % (rng() % 4 == 0 ? 0x20000 : 0x2000));
      // Surrogates have no valid UTF-8 form, and the script's strict decode would raise an error
      // on them.
      if (c >= 0xD800 && c <= 0xDFFF) c = 'x';
      append_utf8(t, c);
    }
    texts.push_back(t);
  }
  auto answers = tarvel::testing::python_lines_of_hex(R"(import sys, unicodedata
for line in sys.stdin:
    text = bytes.fromhex(line.strip()).decode()
    if any(unicodedata.category(c) == "Cn" for c in text):
        print("skip")
    else:
        print(text.upper().encode().hex())
)", texts);
  ASSERT_TRUE(answers);
  const std::vector<std::string>& expected = *answers;
  ASSERT_EQ(expected.size(), texts.size());
  std::size_t compared = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (expected[i] == "skip") continue;
    ++compared;
    EXPECT_EQ(tarvel::testing::hex_bytes(py_upper(texts[i])), expected[i]) << texts[i];
  }
  // Without this the test could pass with nearly all texts skipped.
  EXPECT_GT(compared, texts.size() / 2);
}

TEST(CodePoints, CountAndAsciiCheck) {
  EXPECT_EQ(code_point_count("a中\U0001F600"), 3u);
  EXPECT_EQ(code_point_count("\xE4\xB8"), 2u);  // a cut sequence counts byte by byte
  EXPECT_TRUE(is_ascii("plain-text.1"));
  EXPECT_FALSE(is_ascii("faß"));
}

TEST(DecodeUtf8, RefusesOverlongAndSurrogateForms) {
  // In order: an overlong form in two bytes, one in three bytes, the surrogate U+D800, and
  // U+110000, which is past the last code point. The length of 1 means that a walk goes on at the
  // second byte and does not skip the whole sequence.
  for (std::string_view bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    CodePoint cp = decode_utf8(bad, 0);
    EXPECT_EQ(cp.value, 0xFFFDu);
    EXPECT_EQ(cp.length, 1u);
  }
  std::string out;
  append_utf8(out, 0x1F600);
  EXPECT_EQ(decode_utf8(out, 0).value, 0x1F600u);
}

TEST(GoQuote, EscapesWhatCannotBePrinted) {
  // The input with a zero byte is given its length, because a string_view made from a plain
  // literal would end at the zero. The expected texts are raw literals, so their backslashes are
  // the very ones go_quote writes.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"udp", R"("udp")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"节点 ü", R"("节点 ü")"},
      {"\u00a0\u200b\u0085", R"("\u00a0\u200b\u0085")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"a\xff" "b", R"("a\xffb")"},
  };
  for (const Case& c : cases) EXPECT_EQ(go_quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarvel::text
