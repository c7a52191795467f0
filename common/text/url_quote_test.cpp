/*
 * Checks url_quote in two ways: against a table of fixed texts, and against Python's own
 * urllib.parse run over 3,000 generated byte strings. The generated texts go to Python in one
 * batch, and its answers are matched back to them by position.
 */
#include "common/text/url_quote.h"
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

TEST(UrlQuote, KeptBytesSpacesAndMultiByteCharacters) {
  struct Case {
    std::string text;
    bool plus;
    std::string quoted;
  } cases[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a b", false, "a%20b"},
      {"a b", true, "a+b"},
      {"a+b/c?d=e&f", true, "a%2Bb%2Fc%3Fd%3De%26f"},
      {"节点 1", false, "%E8%8A%82%E7%82%B9%201"},
      {std::string("\0\xff", 2), false, "%00%FF"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_quote(c.text, c.plus), c.quoted) << c.text;
}

// Python reads each line as hexadecimal bytes, so any byte string reaches quote() unchanged.
TEST(UrlQuote, EqualsPythonsQuoteAndQuotePlusOnGeneratedTexts) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(20);
  const std::vector<std::string> pieces = {" ", "+", "%", "/", "?", "&", "=", "~", "-", "_", ".", "a", "Z", "9",
                                           "é", "节点", "😀", "\t", "\n", "\x7f", "\x80", "\xfe", "#", "[", "]"};
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    int n = static_cast<int>(rng() % 12);
    for (int j = 0; j < n; ++j) {
      // About a quarter of the pieces are random bytes, so malformed UTF-8 is covered too.
      if (rng() % 4 == 0) {
        t.push_back(static_cast<char>(rng() % 256));
      } else {
        t += pieces[rng() % pieces.size()];
      }
    }
    texts.push_back(t);
  }
  auto answers = tarvel::testing::python_lines_of_hex(R"(import sys, urllib.parse
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    print(urllib.parse.quote(b, safe=""), urllib.parse.quote_plus(b, safe=""))
)", texts);
  ASSERT_TRUE(answers);
  const std::vector<std::string>& lines = *answers;
  // Indexing lines below relies on this equality.
  ASSERT_EQ(lines.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // One space can separate the two forms because neither contains one: a space becomes "%20" or
    // "+".
    EXPECT_EQ(url_quote(texts[i], false) + " " + url_quote(texts[i], true), lines[i]) << tarvel::testing::hex_bytes(texts[i]);
  }
}

}  // namespace
}  // namespace tarvel::text
