#include "service/frame.h"

#include <cstdint>

namespace service {

namespace {

Result<void> readExact(stream& in, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    auto n = in.Read(buffer + done, size - done);
    if (!n) return std::unexpected(n.error());
    done += *n;
  }
  return {};
}

}  // namespace

Result<std::string> readFrameBody(stream& in) {
  unsigned char head[4];
  if (auto r = readExact(in, reinterpret_cast<char*>(head), 4); !r) return std::unexpected(r.error());
  std::uint32_t n = std::uint32_t{head[0]} | std::uint32_t{head[1]} << 8 | std::uint32_t{head[2]} << 16 |
                    std::uint32_t{head[3]} << 24;
  if (n == 0 || n > kMaxFrame) return fail("服务消息大小无效");
  std::string body(n, '\0');
  if (auto r = readExact(in, body.data(), n); !r) return std::unexpected(r.error());
  return body;
}

Result<request> readFrame(stream& in) {
  auto body = readFrameBody(in);
  if (!body) return std::unexpected(body.error());
  return decodeRequest(*body);
}

Result<void> writeFrame(stream& out, const Value& value) {
  std::string text = Encode(value);
  if (text.size() > kMaxFrame) return fail("服务响应过大");
  std::uint32_t n = static_cast<std::uint32_t>(text.size());
  std::string frame;
  frame.reserve(4 + text.size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(n >> (8 * i) & 0xff));
  frame += text;
  std::size_t done = 0;
  while (done < frame.size()) {
    auto w = out.Write(frame.data() + done, frame.size() - done);
    if (!w) return std::unexpected(w.error());
    if (*w == 0) return fail("short write");
    done += *w;
  }
  return {};
}

}  // namespace service
