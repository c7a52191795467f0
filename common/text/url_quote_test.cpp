#include "common/text/url_quote.h"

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

std::string hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Python reads each line as hexadecimal bytes, so any byte string reaches quote() unchanged.
TEST(UrlQuote, EqualsPythonsQuoteAndQuotePlusOnGeneratedTexts) {
  std::mt19937 rng(20);
  const std::vector<std::string> pieces = {" ", "+", "%", "/", "?", "&", "=", "~", "-", "_", ".", "a", "Z", "9",
                                           "é", "节点", "😀", "\t", "\n", "\x7f", "\x80", "\xfe", "#", "[", "]"};
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    std::string t;
    int n = static_cast<int>(rng() % 12);
    for (int j = 0; j < n; ++j) {
      if (rng() % 4 == 0) {
        t.push_back(static_cast<char>(rng() % 256));
      } else {
        t += pieces[rng() % pieces.size()];
      }
    }
    texts.push_back(t);
  }
  // A folder of this run's own: a second run beside it must not share it.
  std::string pattern = (std::filesystem::temp_directory_path() / "tarvel-url-quote-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  {
    std::ofstream in(dir / "in", std::ios::binary);
    for (const auto& t : texts) in << hex(t) << "\n";
    std::ofstream(dir / "script.py") << R"(import sys, urllib.parse
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    print(urllib.parse.quote(b, safe=""), urllib.parse.quote_plus(b, safe=""))
)";
  }
  std::string command = std::string(TARVEL_PYTHON) + " '" + (dir / "script.py").string() + "' < '" +
                        (dir / "in").string() + "' > '" + (dir / "out").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(dir / "out");
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(lines.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(url_quote(texts[i], false) + " " + url_quote(texts[i], true), lines[i]) << hex(texts[i]);
  }
}

}  // namespace
}  // namespace tarvel::text
