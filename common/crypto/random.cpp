/*
 * Draws bytes from OpenSSL's generator and shapes them into tokens and UUIDs. Everything goes
 * through try_fill_random_bytes; fill_random_bytes turns its false into a fatal stop, so the
 * functions built on that one have no failure result.
 */
#include "common/crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/log/log.h"

namespace tarvel::crypto {

namespace {

constexpr char kTokenAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
// The terminating NUL is not a character to draw, which leaves 37.
constexpr std::uint64_t kAlphabetSize = sizeof kTokenAlphabet - 1;
// The largest multiple of 37 that fits in 64 bits; draws at or above it are thrown
// away so that every character is equally likely.
constexpr std::uint64_t kAcceptBelow = UINT64_MAX - UINT64_MAX % kAlphabetSize;
static_assert(kAcceptBelow == 18446744073709551604ull);

std::uint64_t draw_u64() {
  std::uint8_t buf[8];
  fill_random_bytes(buf);
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | buf[i];
  return v;
}

}  // namespace

bool try_fill_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes its length as an int, so larger buffers are filled in several pieces.
    int n = static_cast<int>(std::min<std::size_t>(out.size() - done, INT_MAX));
    if (RAND_bytes(out.data() + done, n) != 1) {
      // Empties OpenSSL's error queue so that a later, unrelated call does not find this failure
      // there.
      ERR_clear_error();
      if (!out.empty()) std::memset(out.data(), 0, out.size());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void fill_random_bytes(std::span<std::uint8_t> out) {
  if (!try_fill_random_bytes(out)) tarvel::fatal("the system random number generator failed");
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  fill_random_bytes(out);
  return out;
}

std::string token_from_draws(const std::function<std::uint64_t()>& draw) {
  std::string token;
  token.reserve(8);
  while (token.size() < 8) {
    std::uint64_t v = draw();
    // A refused draw adds no character and the loop asks again, so a source that returns nothing
    // below the limit never finishes.
    if (v >= kAcceptBelow) continue;
    token.push_back(kTokenAlphabet[v % kAlphabetSize]);
  }
  return token;
}

std::string random_token() { return token_from_draws(draw_u64); }

std::string random_uuid_simple() {
  Bytes b = random_bytes(16);
  // Sets the version in the high four bits: 0xAB becomes 0x4B, and digit 12 of the text is 4.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to the variant 10: 0xFF becomes 0xBF, so digit 16 is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t x : b) {
    out.push_back(hex[x >> 4]);
    out.push_back(hex[x & 0x0f]);
  }
  return out;
}

}  // namespace tarvel::crypto
