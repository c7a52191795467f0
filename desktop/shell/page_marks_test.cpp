/*
 * Feeds replies to the filter and compares the whole log line, so both the order and the compact
 * form of the marks are pinned. The cases cover rejected members, the limit on marks, replies that
 * yield nothing and the limit on size.
 */
#include "desktop/shell/page_marks.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::shell {
namespace {

TEST(PageMarks, OnlyNamedWholeMillisecondsReachTheLog) {
  struct Case {
    const char* reply;
    std::optional<std::string> line;
  };
  // Appended piece by piece: GCC 12's -O3 takes a literal + temporary string for an
  // overlapping copy (-Werror=restrict).
  auto marks = [](int count) {
    // For a count of 2 this gives "m0":0,"m1":1, without the braces.
    std::string text;
    for (int i = 0; i < count; ++i) {
      if (i) text += ',';
      text += "\"m";
      text += std::to_string(i);
      text += "\":";
      text += std::to_string(i);
    }
    return text;
  };
  // Twenty valid marks go in and the first sixteen, m0 to m15, must come out. The string has to
  // outlive the table below, which keeps only a pointer to its text.
  std::string many = "{";
  many += marks(20);
  many += "}";
  std::string sixteen = "Desktop UI marks: {";
  sixteen += marks(16);
  sixteen += "}";
  const Case cases[] = {
      {R"({"script-start":1766900000100,"snapshot-asked":1766900000150,"load-end":1766900000120})",
       R"(Desktop UI marks: {"script-start":1766900000100,"snapshot-asked":1766900000150,"load-end":1766900000120})"},
      // Fractions, negatives, texts, nesting and names outside the alphabet are left out.
      {R"({"a":1.5,"b":-3,"c":"4","d":{"e":1},"F":2,"g h":3,"k<":4,"ok":7})", R"(Desktop UI marks: {"ok":7})"},
      {R"({"a-name-longer-than-thirty-two-chars":1,"thirty-two-chars-exactly-0000000":2})",
       R"(Desktop UI marks: {"thirty-two-chars-exactly-0000000":2})"},
      {many.c_str(), sixteen},
      {"{}", std::nullopt},
      {"null", std::nullopt},
      {"[1,2]", std::nullopt},
      {"{\"a\":", std::nullopt},
      {R"({"a":[[[1]]]})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(page_marks_line(c.reply), c.line) << c.reply;
  // Both marks would be accepted, but the padding takes the reply past 4096 bytes, so it is
  // refused whole.
  std::string long_reply = "{\"a\":1,";
  long_reply.append(5000, ' ');
  long_reply += "\"b\":2}";
  EXPECT_EQ(page_marks_line(long_reply), std::nullopt);
}

}  // namespace
}  // namespace tarvel::shell
