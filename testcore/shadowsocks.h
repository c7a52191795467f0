// Shadowsocks AEAD client (aes-128-gcm, aes-192-gcm, aes-256-gcm, chacha20-ietf-poly1305)
// over OpenSSL. The encrypted stream is carried by a helper thread between the real
// connection and one end of a local socket pair, so the rest of the core sees a plain socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testcore/outbound.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_cipher_st EVP_CIPHER;

namespace tarvel::testcore {

struct SsCipher {
  std::string_view name;
  std::size_t key_size;
  const EVP_CIPHER* (*evp)();
};
// Nothing for a cipher this core does not speak.
std::optional<SsCipher> ss_cipher(std::string_view name);

// The master key from the password (OpenSSL's EVP_BytesToKey with MD5, no salt).
std::vector<std::uint8_t> ss_master_key(std::string_view password, std::size_t key_size);
// The session key of one direction: HKDF-SHA1 of the master key with the salt, info "ss-subkey".
std::vector<std::uint8_t> ss_session_key(const std::vector<std::uint8_t>& master, std::string_view salt);
// The target as SOCKS5 address bytes: type, address, port.
std::string ss_address(const Target& target);

// One direction of the stream: chunks of at most 0x3FFF bytes, each a sealed two-byte
// length and a sealed payload, with a nonce counting up from zero.
class SsEncryptor {
 public:
  SsEncryptor(const SsCipher& cipher, const std::vector<std::uint8_t>& master, std::string salt);
  ~SsEncryptor();
  SsEncryptor(const SsEncryptor&) = delete;
  SsEncryptor& operator=(const SsEncryptor&) = delete;
  // The salt first, then the sealed chunks of `plain`.
  std::string seal(std::string_view plain);

 private:
  std::string seal_one(std::string_view data);
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::string salt_;
  bool salt_sent_ = false;
  std::uint8_t nonce_[12] = {};
};

class SsDecryptor {
 public:
  SsDecryptor(const SsCipher& cipher, std::vector<std::uint8_t> master);
  ~SsDecryptor();
  SsDecryptor(const SsDecryptor&) = delete;
  SsDecryptor& operator=(const SsDecryptor&) = delete;
  // Appends to `plain` what the bytes so far decrypt to; false once a chunk fails its tag.
  bool feed(std::string_view bytes, std::string& plain);

 private:
  bool open_one(std::size_t size, std::string& out);
  SsCipher cipher_;
  std::vector<std::uint8_t> master_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  std::string buffer_;
  std::size_t want_payload_ = 0;  // 0 while a length is awaited
  std::uint8_t nonce_[12] = {};
};

// Sends the salt and the target over `transport` and hands back the plain end.
std::expected<sys::Socket, DialError> ss_connect(sys::Socket transport, const ProxySpec& proxy, const Target& target,
                                                 sys::Deadline deadline);

}  // namespace tarvel::testcore
