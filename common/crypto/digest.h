// SHA-256, SHA-512 and HMAC-SHA256.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "common/crypto/bytes.h"

namespace tarvel::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(ByteView data);
Sha512Digest sha512(ByteView data);
Sha256Digest hmac_sha256(ByteView key, ByteView message);

// Incremental hashing, for data that arrives in pieces (downloads, files).
template <std::size_t N>
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  void update(ByteView data);
  // Ends the hash and starts a new one.
  std::array<std::uint8_t, N> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

using Sha256 = Hasher<32>;
using Sha512 = Hasher<64>;

extern template class Hasher<32>;
extern template class Hasher<64>;

// Lower-case hexadecimal, as digests are printed and pinned.
std::string hex_lower(ByteView bytes);

}  // namespace tarvel::crypto
