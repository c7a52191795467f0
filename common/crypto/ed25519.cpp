/*
 * Makes Ed25519 keys, signs and verifies through OpenSSL. Keys stay raw arrays at the interface:
 * each call builds an OpenSSL key object from them and frees it on return. Bad signatures and
 * unusable public keys yield false, while failures in signing or key derivation go to the fatal
 * exit.
 */
#include "common/crypto/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/crypto/openssl_error.h"
#include "common/crypto/random.h"

namespace tarvel::crypto {

namespace {

struct PKey {
  EVP_PKEY* p = nullptr;
  ~PKey() { EVP_PKEY_free(p); }
};

struct MdCtx {
  EVP_MD_CTX* p = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(p); }
};

PKey private_key(const Ed25519Seed& seed) {
  PKey key;
  key.p = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key.p == nullptr) detail::openssl_failed("EVP_PKEY_new_raw_private_key");
  return key;
}

}  // namespace

Ed25519KeyPair ed25519_generate() {
  Ed25519KeyPair pair{};
  fill_random_bytes(pair.seed);
  // The public key is derived from the seed, so the two halves always belong together.
  pair.public_key = ed25519_public_key(pair.seed);
  return pair;
}

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) {
  PKey key = private_key(seed);
  Ed25519PublicKey out{};
  // Passed in as the room available and overwritten with the length written.
  std::size_t len = out.size();
  detail::check(EVP_PKEY_get_raw_public_key(key.p, out.data(), &len), "EVP_PKEY_get_raw_public_key");
  return out;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message) {
  PKey key = private_key(seed);
  MdCtx ctx;
  if (ctx.p == nullptr) detail::openssl_failed("EVP_MD_CTX_new");
  // The digest argument is null because Ed25519 fixes its own hash and takes the whole message in
  // one call.
  detail::check(EVP_DigestSignInit(ctx.p, nullptr, nullptr, nullptr, key.p), "EVP_DigestSignInit");
  Ed25519Signature out{};
  std::size_t len = out.size();
  detail::check(EVP_DigestSign(ctx.p, out.data(), &len, message.data(), message.size()), "EVP_DigestSign");
  return out;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, ByteView message, ByteView signature) {
  // Refuses any other length before OpenSSL is involved.
  if (signature.size() != 64) return false;
  PKey key;
  key.p = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  bool ok = false;
  if (key.p != nullptr) {
    MdCtx ctx;
    if (ctx.p == nullptr) detail::openssl_failed("EVP_MD_CTX_new");
    ok = EVP_DigestVerifyInit(ctx.p, nullptr, nullptr, nullptr, key.p) == 1 &&
         EVP_DigestVerify(ctx.p, signature.data(), signature.size(), message.data(), message.size()) == 1;
  }
  // A refused signature leaves reasons in the thread's error queue; they are not faults.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace tarvel::crypto
