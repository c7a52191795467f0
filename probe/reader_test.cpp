#include "probe/reader.h"

#include <gtest/gtest.h>

#include <sstream>

namespace probe {
namespace {

// Hands out its text a few bytes per read, then optionally fails.
class chunkedInput : public input {
 public:
  chunkedInput(std::string text, std::size_t chunk, bool failAtEnd = false)
      : text_(std::move(text)), chunk_(chunk), fail_(failAtEnd) {}
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
    if (at_ == text_.size()) {
      if (fail_) return std::unexpected(std::string("broken pipe"));
      return 0;
    }
    std::size_t n = std::min({size, chunk_, text_.size() - at_});
    text_.copy(buffer, n, at_);
    at_ += n;
    return n;
  }
  void interrupt() override {}

 private:
  std::string text_;
  std::size_t chunk_;
  bool fail_;
  std::size_t at_ = 0;
};

struct Outcome {
  std::vector<std::string> lines;
  lineReader::status last;
};

Outcome readAll(input& in, std::size_t max = maxLineBuffer) {
  lineReader reader(in, max);
  Outcome out;
  std::string_view line;
  while ((out.last = reader.next(line)) == lineReader::status::line) out.lines.emplace_back(line);
  return out;
}

TEST(LineReader, SplitsLinesWhateverTheReadSizes) {
  using L = std::vector<std::string>;
  struct Case {
    std::string text;
    L lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"\n\n", {"", ""}},
      {"a\rb\n", {"a\rb"}},
      {"last\r", {"last"}},
      {std::string(200000, 'x') + "\n" + "y", {std::string(200000, 'x'), "y"}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      chunkedInput in(c.text, chunk);
      Outcome out = readAll(in);
      EXPECT_EQ(out.lines, c.lines) << chunk;
      EXPECT_EQ(out.last, lineReader::status::end);
    }
  }
}

TEST(LineReader, ALineMustFitTheBufferWithItsLineEnd) {
  struct Case {
    std::string text;
    std::size_t lines;
    lineReader::status last;
  } cases[] = {
      {std::string(15, 'a') + "\n", 1, lineReader::status::end},
      {std::string(15, 'a'), 1, lineReader::status::end},
      {std::string(14, 'a') + "\r\n", 1, lineReader::status::end},
      {"ok\n" + std::string(16, 'a') + "\n", 1, lineReader::status::failed},
      {std::string(16, 'a'), 0, lineReader::status::failed},
      {std::string(15, 'a') + "\r\n", 0, lineReader::status::failed},
  };
  for (const Case& c : cases) {
    chunkedInput in(c.text, 5);
    Outcome out = readAll(in, 16);
    EXPECT_EQ(out.lines.size(), c.lines) << c.text;
    EXPECT_EQ(out.last, c.last) << c.text;
  }
}

TEST(LineReader, AReadErrorFailsAfterTheLinesBeforeIt) {
  chunkedInput in("a\nb\npartial", 4, true);
  Outcome out = readAll(in);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(out.last, lineReader::status::failed);
}

TEST(ScanLine, MalformedLinesCarryTheirError) {
  scanned bad = scanLine(R"({"op":"test","id":"a1","names":"x"})");
  EXPECT_FALSE(bad.cmd);
  EXPECT_EQ(encodeEvent(bad.failure), "{\"kind\":\"error\",\"id\":\"a1\",\"detail\":\"请求格式错误\"}\n");
  scanned good = scanLine(R"({"op":"quit"})");
  ASSERT_TRUE(good.cmd);
  EXPECT_EQ(good.cmd->op, "quit");
}

}  // namespace
}  // namespace probe
