#include "desktop/clients/download_file.h"

#include <array>
#include <cstdint>

#include "common/crypto/random.h"

namespace tarvel::clients {

std::string temporary_download_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".tmp";
  while (name.size() < 10) {
    std::array<std::uint8_t, 8> draws{};
    crypto::fill_random_bytes(draws);
    for (std::uint8_t draw : draws) {
      // 248 is the largest multiple of 62 below 256: the rest would favour early letters.
      if (draw >= 248 || name.size() >= 10) continue;
      name.push_back(kAlphabet[draw % kAlphabet.size()]);
    }
  }
  return name;
}

}  // namespace tarvel::clients
