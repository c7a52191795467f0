// The stand-in core's inbound handshakes: SOCKS5 greeting and request, and the HTTP proxy
// request head, on arbitrary bytes and on every prefix of them.
#include <cstdint>
#include <string_view>

#include "testcore/inbound.h"

namespace {

using namespace tarvel::testcore;

// Feeding the bytes one at a time must agree with seeing them all at once: no verdict
// before the bytes that decide it, and a finished message stays finished.
template <typename F>
void check(std::string_view data, F parse) {
  auto whole = parse(data);
  if (whole.state == Parsed::Done && (whole.consumed == 0 || whole.consumed > data.size())) __builtin_trap();
  for (std::size_t n = 0; n <= data.size() && n <= 512; ++n) {
    auto part = parse(data.substr(0, n));
    if (part.state == Parsed::Error && whole.state != Parsed::Error) __builtin_trap();
    if (part.state == Parsed::Done) {
      if (whole.state != Parsed::Done || part.consumed != whole.consumed) __builtin_trap();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, [](std::string_view d) { return parse_socks5_greeting(d); });
  check(text, [](std::string_view d) { return parse_socks5_request(d); });
  check(text, [](std::string_view d) { return parse_http_proxy_head(d); });
  auto head = parse_http_proxy_head(text);
  if (head.state == Parsed::Done) {
    if (head.value.port == 0 || head.value.host.empty()) __builtin_trap();
    if (!head.value.connect && head.value.forward_head.find("\r\n\r\n") + 4 != head.value.forward_head.size()) {
      __builtin_trap();
    }
  }
  return 0;
}
