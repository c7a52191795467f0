/*
 * Computes SHA-256, SHA-512 and HMAC-SHA256 with OpenSSL, either in one call or piece by piece
 * through Hasher. The digest length in bytes is the template argument that selects the algorithm.
 * It also holds the shared failure exit behind detail::check, which ends in tarvel::fatal, along
 * with the constant-time comparison and the hexadecimal printer.
 */
#include "common/crypto/digest.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <string>

#include "common/crypto/openssl_error.h"
#include "common/log/log.h"

namespace tarvel::crypto {

namespace detail {

void openssl_failed(std::string_view what) {
  std::string text = "OpenSSL failed in ";
  text += what;
  // Takes the oldest entry from the thread's error queue; zero means that OpenSSL recorded no
  // reason.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  tarvel::fatal(text);
}

}  // namespace detail

namespace {

// Any length but 32 selects SHA-512, so a new digest size needs its own branch here, or EVP would
// write 64 bytes into a buffer of another size.
const EVP_MD* md_for(std::size_t n) { return n == 32 ? EVP_sha256() : EVP_sha512(); }

template <std::size_t N>
std::array<std::uint8_t, N> one_shot(ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  detail::check(EVP_Digest(data.data(), data.size(), out.data(), &len, md_for(N), nullptr), "EVP_Digest");
  return out;
}

}  // namespace

bool equal_constant_time(ByteView a, ByteView b) {
  // Lengths are not secret, so they may end the comparison early; the contents may not.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Sha256Digest sha256(ByteView data) { return one_shot<32>(data); }
Sha512Digest sha512(ByteView data) { return one_shot<64>(data); }

Sha256Digest hmac_sha256(ByteView key, ByteView message) {
  Sha256Digest out{};
  unsigned int len = 0;
  if (key.size() > static_cast<std::size_t>(INT_MAX)) {
    // HMAC replaces a key longer than the block by its digest; do so here for lengths
    // that OpenSSL's int parameter cannot carry.
    Sha256Digest short_key = sha256(key);
    // Recurses once at most, as the replacement key has 32 bytes.
    return hmac_sha256(short_key, message);
  }
  // A null key pointer means "reuse the previous key" to OpenSSL; give it a real one.
  static const std::uint8_t empty = 0;
  const std::uint8_t* k = key.empty() ? &empty : key.data();
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), message.data(), message.size(), out.data(), &len) ==
      nullptr) {
    detail::openssl_failed("HMAC");
  }
  return out;
}

template <std::size_t N>
struct Hasher<N>::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
  void start() {
    detail::check(EVP_DigestInit_ex(ctx, md_for(N), nullptr), "EVP_DigestInit_ex");
  }
};

template <std::size_t N>
Hasher<N>::Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) detail::openssl_failed("EVP_MD_CTX_new");
  state_->start();
}

// The destructor and moves are defaulted here because unique_ptr needs the complete State to
// delete it, and the header only declares it.
template <std::size_t N>
Hasher<N>::~Hasher() = default;
template <std::size_t N>
Hasher<N>::Hasher(Hasher&&) noexcept = default;
template <std::size_t N>
Hasher<N>& Hasher<N>::operator=(Hasher&&) noexcept = default;

template <std::size_t N>
void Hasher<N>::update(ByteView data) {
  if (data.empty()) return;
  detail::check(EVP_DigestUpdate(state_->ctx, data.data(), data.size()), "EVP_DigestUpdate");
}

template <std::size_t N>
std::array<std::uint8_t, N> Hasher<N>::finish() {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  detail::check(EVP_DigestFinal_ex(state_->ctx, out.data(), &len), "EVP_DigestFinal_ex");
  // A finished context takes no more data until it is initialised again.
  state_->start();
  return out;
}

// The header declares these two as extern templates, so their code comes from here; another size
// would not link.
template class Hasher<32>;
template class Hasher<64>;

std::string hex_lower(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xaf gives 10 and 15, printed as "af".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace tarvel::crypto
