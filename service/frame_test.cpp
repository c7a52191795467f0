#include "service/frame.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace service {
namespace {

// A stream over bytes in memory, handing them out in small pieces.
class memoryStream : public stream {
 public:
  explicit memoryStream(std::string in = {}) : in_(std::move(in)) {}
  Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (pos_ == in_.size()) return fail("broken pipe");
    std::size_t n = std::min({size, in_.size() - pos_, std::size_t{7}});
    std::copy_n(in_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }
  Result<std::size_t> Write(const char* data, std::size_t size) override {
    std::size_t n = std::min(size, std::size_t{5});
    out.append(data, n);
    return n;
  }
  std::string out;

 private:
  std::string in_;
  std::size_t pos_ = 0;
};

std::string header(std::uint32_t n) {
  return std::string{static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff), static_cast<char>(n >> 16 & 0xff),
                     static_cast<char>(n >> 24 & 0xff)};
}

TEST(Frames, LengthBounds) {
  struct Case {
    std::string bytes;
    bool ok;
    const char* error;
  } cases[] = {
      {header(0), false, "服务消息大小无效"},
      {header(kMaxFrame + 1), false, "服务消息大小无效"},
      {header(100) + "short", false, "broken pipe"},
      {"\x01\x00", false, "broken pipe"},
      {header(4) + "null", true, ""},
  };
  for (const Case& c : cases) {
    memoryStream in(c.bytes);
    auto body = readFrameBody(in);
    EXPECT_EQ(body.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(body.error().message, c.error);
    }
  }
  std::string big(kMaxFrame, ' ');
  big.front() = '{';
  big.back() = '}';
  memoryStream in(header(kMaxFrame) + big);
  auto r = readFrame(in);
  ASSERT_TRUE(r);
}

TEST(Frames, WriteRepeatsPartialWritesAndRefusesOversizeReplies) {
  memoryStream out;
  ASSERT_TRUE(writeFrame(out, reply(Value("值"))));
  std::string text = R"({"value":"值"})";
  EXPECT_EQ(out.out, header(static_cast<std::uint32_t>(text.size())) + text);

  memoryStream none;
  auto r = writeFrame(none, Value(std::string(kMaxFrame - 1, 'a')));  // quotes push it over
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "服务响应过大");
  EXPECT_TRUE(none.out.empty());
}

}  // namespace
}  // namespace service
