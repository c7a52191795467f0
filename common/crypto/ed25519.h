// Ed25519 signatures (RFC 8032), keys as their raw 32-byte forms.
#pragma once

#include <array>
#include <cstdint>

#include "common/crypto/bytes.h"

namespace tarvel::crypto {

using Ed25519Seed = std::array<std::uint8_t, 32>;       // the private key
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

struct Ed25519KeyPair {
  Ed25519Seed seed;
  Ed25519PublicKey public_key;
};

// A new key pair from the system random source.
Ed25519KeyPair ed25519_generate();
Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message);
// False for a bad signature and for a public key that is not a valid curve point.
bool ed25519_verify(const Ed25519PublicKey& public_key, ByteView message, ByteView signature);

}  // namespace tarvel::crypto
