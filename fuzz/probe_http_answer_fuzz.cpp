// Answers the probe reads from a core's controller and from IP-echo services: the head,
// then a chunked body cut to a limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "probe/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t end = input.find("\r\n\r\n");
  auto head = probe::parseResponseHead(input.substr(0, end));
  if (head && (head->status < 100 || head->status > 999)) __builtin_trap();
  if (end != std::string_view::npos) {
    for (std::size_t limit : {std::size_t{0}, std::size_t{128}, std::size_t{4096}}) {
      auto body = probe::chunkedPrefix(input.substr(end + 4), limit);
      if (body && body->first.size() > limit) __builtin_trap();
    }
  }
  return 0;
}
