/*
 * Derives key bytes from a password with PBKDF2-HMAC-SHA256, either into the caller's buffer or
 * into a new vector of the requested length.
 */
#include "common/crypto/pbkdf2.h"

#include <openssl/evp.h>

#include <climits>

#include "common/crypto/openssl_error.h"
#include "common/log/log.h"

namespace tarvel::crypto {

void pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::span<std::uint8_t> out) {
  // The OpenSSL call takes int, so larger values are refused before the casts below could change
  // them. Zero iterations are refused as well.
  if (iterations == 0 || iterations > static_cast<std::uint32_t>(INT_MAX) ||
      password.size() > static_cast<std::size_t>(INT_MAX) || salt.size() > static_cast<std::size_t>(INT_MAX) ||
      out.size() > static_cast<std::size_t>(INT_MAX)) {
    tarvel::fatal("PBKDF2 parameters out of range");
  }
  // OpenSSL reads a null password as the empty one only when its length is zero.
  static const char empty = 0;
  const char* pass = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
  static const unsigned char no_salt = 0;
  // An empty view may hold a null pointer, so the salt gets a real address too; its length stays
  // zero.
  const unsigned char* s = salt.empty() ? &no_salt : salt.data();
  detail::check(PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password.size()), s, static_cast<int>(salt.size()),
                                  static_cast<int>(iterations), EVP_sha256(), static_cast<int>(out.size()),
                                  out.data()),
                "PKCS5_PBKDF2_HMAC");
}

Bytes pbkdf2_hmac_sha256(ByteView password, ByteView salt, std::uint32_t iterations, std::size_t length) {
  Bytes out(length);
  // The vector converts to a span, which selects the overload above and not this function again.
  pbkdf2_hmac_sha256(password, salt, iterations, out);
  return out;
}

}  // namespace tarvel::crypto
