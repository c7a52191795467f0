// AES-256-GCM (NIST SP 800-38D) with a 96-bit nonce and a 128-bit tag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/crypto/bytes.h"

namespace tarvel::crypto {

using Aes256Key = std::array<std::uint8_t, 32>;
using GcmNonce = std::array<std::uint8_t, 12>;
inline constexpr std::size_t kGcmTagSize = 16;
// The algorithm's bounds: 2^39 - 256 bits of plaintext, 2^64 - 1 bits of associated data.
inline constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;
inline constexpr std::uint64_t kGcmMaxAssociated = (std::uint64_t{1} << 61) - 1;

// The ciphertext followed by the tag; nothing when an input is beyond the bounds.
std::optional<Bytes> aes256gcm_seal(const Aes256Key& key, const GcmNonce& nonce, ByteView associated,
                                    ByteView plaintext);

// The plaintext; nothing when the input is shorter than the tag or the tag does not match
// (wrong key, nonce or associated data, or changed bytes).
std::optional<Bytes> aes256gcm_open(const Aes256Key& key, const GcmNonce& nonce, ByteView associated,
                                    ByteView sealed);

}  // namespace tarvel::crypto
