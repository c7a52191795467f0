// PBKDF2 with HMAC-SHA256 (RFC 8018).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/crypto/bytes.h"

namespace tarvel::crypto {

// Fills `out` with the derived key; iterations must be at least 1.
void pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::span<std::uint8_t> out);
Bytes pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length);

}  // namespace tarvel::crypto
