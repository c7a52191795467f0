#include "common/text/unicode.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(to_lower("ÄÖÜ\u0130Σ"), "äöüiσ");
  EXPECT_EQ(to_lower("A\xFFZ"), "a\xFFz");
  EXPECT_EQ(ascii_lower("ÄBC"), "Äbc");
}

TEST(CodePoints, CountAndAsciiCheck) {
  EXPECT_EQ(code_point_count("a中\U0001F600"), 3u);
  EXPECT_EQ(code_point_count("\xE4\xB8"), 2u);  // a cut sequence counts byte by byte
  EXPECT_TRUE(is_ascii("plain-text.1"));
  EXPECT_FALSE(is_ascii("faß"));
}

TEST(DecodeUtf8, RefusesOverlongAndSurrogateForms) {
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
