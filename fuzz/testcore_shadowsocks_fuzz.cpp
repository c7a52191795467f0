// The Shadowsocks stream reader on arbitrary bytes from a server: it either decrypts or
// refuses, never reads past what it was given, and a stream sealed by the writer reads back
// whole however it is cut.
#include <cstdint>
#include <string>
#include <string_view>

#include "testcore/shadowsocks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel::testcore;
  if (size < 2) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto cipher = *ss_cipher(data[0] % 2 ? "aes-128-gcm" : "chacha20-ietf-poly1305");
  auto master = ss_master_key("fuzz", cipher.key_size);
  {
    SsDecryptor dec(cipher, master);
    std::string plain;
    std::size_t step = 1 + data[0] % 13;
    for (std::size_t i = 0; i < text.size(); i += step) {
      if (!dec.feed(text.substr(i, step), plain)) break;
    }
  }
  SsEncryptor enc(cipher, master, std::string(cipher.key_size, 's'));
  std::string sealed = enc.seal(text);
  SsDecryptor dec(cipher, master);
  std::string plain;
  std::size_t step = 1 + data[0] % 29;
  for (std::size_t i = 0; i < sealed.size(); i += step) {
    if (!dec.feed(std::string_view(sealed).substr(i, step), plain)) __builtin_trap();
  }
  if (plain != text) __builtin_trap();
  return 0;
}
