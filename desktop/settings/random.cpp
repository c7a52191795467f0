/*
 * Turns random bytes into names. random_token supplies 64-bit draws and random_token_from maps
 * them to characters, so a test can pass in draws of its own; random_uuid_simple takes its 16
 * bytes directly.
 */
#include "desktop/settings/random.h"

#include <cstring>

namespace tarvel::settings {

std::string random_token_from(const std::function<std::uint64_t()>& draw) {
  // 2^64 - 12 = 37 * 498560650640798692: values below it fall evenly on the alphabet.
  constexpr std::uint64_t kLimit = UINT64_MAX - 11;
  std::string token;
  token.reserve(kTokenLength);
  while (token.size() < kTokenLength) {
    std::uint64_t v = draw();
    if (v >= kLimit) continue;
    token.push_back(kTokenAlphabet[v % 37]);
  }
  return token;
}

std::string random_token() {
  return random_token_from([] {
    std::vector<std::uint8_t> b = random_bytes(8);
    std::uint64_t v = 0;
    // b[0] ends up lowest: bytes 01 02 and then zeros give 0x0201 = 513, and 513 % 37 = 32 picks
    // "6".
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
    return v;
  });
}

std::string random_uuid_simple() {
  std::vector<std::uint8_t> b = random_bytes(16);
  // Version 4 and, in b[8], the variant bits 10: 0xff becomes 0x4f and 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t x : b) {
    out.push_back(hex[x >> 4]);
    out.push_back(hex[x & 0x0f]);
  }
  return out;
}

}  // namespace tarvel::settings
