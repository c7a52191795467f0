/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP calls. Both directions keep
 * the order GCM needs: key and nonce, associated data, text, and the tag around the final step.
 * Out-of-range sizes and a refused tag come back as nullopt, while other OpenSSL failures go
 * through detail::check. No state outlives a call, so keeping nonces unique under a key is the
 * caller's duty.
 */
#include "common/crypto/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include "common/crypto/openssl_error.h"

namespace tarvel::crypto {

namespace {

// OpenSSL takes int lengths; larger inputs go in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// The member initializer allocates before the constructor body tests the result, and the
// destructor frees the context on every return path.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  CipherCtx() {
    if (p == nullptr) detail::openssl_failed("EVP_CIPHER_CTX_new");
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

using Update = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// The null output pointer tells OpenSSL that these bytes are authenticated only. Empty input makes
// no call.
void feed_associated(EVP_CIPHER_CTX* ctx, Update update, ByteView associated) {
  for (std::size_t done = 0; done < associated.size();) {
    int n = static_cast<int>(std::min(kChunk, associated.size() - done));
    int outl = 0;
    detail::check(update(ctx, nullptr, &outl, associated.data() + done, n), "GCM associated data");
    done += static_cast<std::size_t>(n);
  }
}

// GCM encrypts as a stream, so n bytes in give n bytes out and one offset serves both buffers;
// 2^30 + 5 bytes take two calls, of 2^30 and 5.
void feed_data(EVP_CIPHER_CTX* ctx, Update update, ByteView in, std::uint8_t* out) {
  for (std::size_t done = 0; done < in.size();) {
    int n = static_cast<int>(std::min(kChunk, in.size() - done));
    int outl = 0;
    detail::check(update(ctx, out + done, &outl, in.data() + done, n), "GCM data");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::optional<Bytes> aes256gcm_seal(const Aes256Key& key, const GcmNonce& nonce, ByteView associated,
                                    ByteView plaintext) {
  if (plaintext.size() > kGcmMaxPlaintext || associated.size() > kGcmMaxAssociated) return std::nullopt;
  CipherCtx ctx;
  detail::check(EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()),
                "EVP_EncryptInit_ex");
  Bytes out(plaintext.size() + kGcmTagSize);
  feed_associated(ctx.p, EVP_EncryptUpdate, associated);
  feed_data(ctx.p, EVP_EncryptUpdate, plaintext, out.data());
  int outl = 0;
  // GCM adds no bytes here, but this step completes the tag, so it must come before the tag is
  // read.
  detail::check(EVP_EncryptFinal_ex(ctx.p, out.data() + plaintext.size(), &outl), "EVP_EncryptFinal_ex");
  detail::check(EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                                    out.data() + plaintext.size()),
                "GCM tag");
  return out;
}

std::optional<Bytes> aes256gcm_open(const Aes256Key& key, const GcmNonce& nonce, ByteView associated,
                                    ByteView sealed) {
  // Checked first because the unsigned subtraction below would wrap for a shorter input.
  if (sealed.size() < kGcmTagSize) return std::nullopt;
  std::size_t text_size = sealed.size() - kGcmTagSize;
  if (text_size > kGcmMaxPlaintext || associated.size() > kGcmMaxAssociated) return std::nullopt;
  CipherCtx ctx;
  detail::check(EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()),
                "EVP_DecryptInit_ex");
  Bytes out(text_size);
  feed_associated(ctx.p, EVP_DecryptUpdate, associated);
  feed_data(ctx.p, EVP_DecryptUpdate, ByteView(sealed.data(), text_size), out.data());
  std::uint8_t tag[kGcmTagSize];
  std::copy(sealed.data() + text_size, sealed.data() + sealed.size(), tag);
  detail::check(EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag),
                "GCM tag");
  int outl = 0;
  // The final step compares the tags in constant time.
  if (EVP_DecryptFinal_ex(ctx.p, out.data() + text_size, &outl) != 1) {
    ERR_clear_error();
    // The text was decrypted before its tag was checked, so it is wiped rather than left in freed
    // memory.
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace tarvel::crypto
