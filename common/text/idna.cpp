/*
 * Turns domain names into ASCII through ICU, and single labels to and from Punycode with code of
 * its own. uts46_to_ascii picks a shared processor by its options, then filters the errors ICU
 * reports, since hyphen and length checks are not part of the processor's flags. The Punycode pair
 * are mirror images: both start from the same n, delta and bias, and both call adapt after each
 * code point, so a change to one side must be made to the other.
 */
#include "common/text/idna.h"

#include <array>
#include <cstdint>
#include <vector>

#include <unicode/uidna.h>

#include "common/log/log.h"
#include "common/text/unicode.h"

namespace tarvel::text {

namespace {

// One ICU processor per option set, opened together on first use. They are immutable, shared
// by all threads and never closed, so threads still running at exit can use them.
const UIDNA* processor(const Uts46Options& o) {
  static const std::array<UIDNA*, 16>& cache = *[] {
    auto* all = new std::array<UIDNA*, 16>{};
    for (unsigned key = 0; key < all->size(); ++key) {
      uint32_t flags = UIDNA_DEFAULT;
      // Bit 0 stands for transitional, ICU's default, so the flags are added when it is clear.
      if ((key & 1u) == 0) flags |= UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE;
      if (key & 2u) flags |= UIDNA_USE_STD3_RULES;
      if (key & 4u) flags |= UIDNA_CHECK_CONTEXTJ;
      if (key & 8u) flags |= UIDNA_CHECK_BIDI;
      UErrorCode status = U_ZERO_ERROR;
      (*all)[key] = uidna_openUTS46(flags, &status);
      if (U_FAILURE(status)) tarvel::fatal("ICU could not open its UTS #46 processor");
    }
    return all;
  }();
  // The bits must match those tested while the cache was filled, or a call gets a processor with
  // other checks.
  unsigned key = (o.transitional ? 1u : 0u) | (o.std3_rules ? 2u : 0u) | (o.check_joiners ? 4u : 0u) |
                 (o.check_bidi ? 8u : 0u);
  return cache[key];
}

// ICU reports these whatever the flags, so switching a check off means masking its bits out of the
// result.
constexpr uint32_t kHyphenErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
constexpr uint32_t kLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                   kInitialN = 128;

// Computes the next bias from the delta just coded, so that the following number is likely to need
// few digits. The first delta is damped far more, as it also spans the jump from 128 to the script
// in use. points counts the code points handled so far, the new one included, and so is never
// zero.
uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char digit_char(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

int digit_value(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '0' && c <= '9') return c - '0' + 26;
  return -1;
}

}  // namespace

std::optional<std::string> uts46_to_ascii(std::string_view domain, const Uts46Options& options) {
  const UIDNA* idna = processor(options);
  std::vector<char> out(domain.size() * 4 + 64);
  for (;;) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the full length needed. One more leaves room for the terminating NUL, and
      // the loop runs the conversion again.
      out.resize(static_cast<std::size_t>(n) + 1);
      continue;
    }
    // status tells of a failed call, while faults in the name itself arrive in info.errors.
    if (U_FAILURE(status)) return std::nullopt;
    uint32_t errors = info.errors;
    if (!options.check_hyphens) errors &= ~kHyphenErrors;
    if (!options.verify_dns_length) errors &= ~kLengthErrors;
    if (errors != 0) return std::nullopt;
    return std::string(out.data(), static_cast<std::size_t>(n));
  }
}

std::optional<std::string> punycode_encode(std::string_view label) {
  std::u32string input;
  for (std::size_t i = 0; i < label.size();) {
    CodePoint cp = decode_utf8(label, i);
    // A real U+FFFD takes three bytes in UTF-8, so a length of 1 marks a byte that could not be
    // decoded.
    if (cp.value == 0xFFFD && cp.length == 1) return std::nullopt;
    input.push_back(cp.value);
    i += cp.length;
  }
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  uint32_t basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  // The separator is written only after at least one ASCII character: "abc" becomes "abc-", and
  // empty input stays empty.
  if (basic > 0) out.push_back('-');
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input.size()) {
    uint32_t m = UINT32_MAX;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Moving n up to m skips handled + 1 insertion positions for each value passed. For "faß",
    // handled is 2 and ß is 223, so the step is (223 - 128) * 3 = 285. It is computed in 64 bits
    // so that the check below sees the overflow.
    uint64_t step = static_cast<uint64_t>(m - n) * (handled + 1);
    if (delta + step > UINT32_MAX) return std::nullopt;
    delta += static_cast<uint32_t>(step);
    n = m;
    for (char32_t c : input) {
      // Each smaller code point is one more position passed. In "faß", f and a raise delta from
      // 285 to 287, which is written as "hia".
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          out.push_back(digit_char(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(digit_char(q));
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::string> punycode_decode(std::string_view text) {
  std::u32string output;
  // The last hyphen is the separator, because the ASCII part may hold hyphens while the digits
  // after it cannot.
  std::size_t dash = text.rfind('-');
  std::size_t pos = 0;
  if (dash != std::string_view::npos) {
    for (std::size_t i = 0; i < dash; ++i) {
      if (static_cast<unsigned char>(text[i]) >= 0x80) return std::nullopt;
      output.push_back(static_cast<unsigned char>(text[i]));
    }
    pos = dash + 1;
  }
  uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (pos < text.size()) {
    uint32_t old_i = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (pos >= text.size()) return std::nullopt;
      int d = digit_value(text[pos++]);
      if (d < 0) return std::nullopt;
      uint64_t add = static_cast<uint64_t>(d) * w;
      // Checked before adding, as i would otherwise wrap round and decode to a wrong character.
      if (add > UINT32_MAX - i) return std::nullopt;
      i += static_cast<uint32_t>(add);
      uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (static_cast<uint32_t>(d) < t) break;
      uint64_t nw = static_cast<uint64_t>(w) * (kBase - t);
      if (nw > UINT32_MAX) return std::nullopt;
      w = static_cast<uint32_t>(nw);
    }
    uint32_t count = static_cast<uint32_t>(output.size()) + 1;
    bias = adapt(i - old_i, count, old_i == 0);
    if (i / count > UINT32_MAX - n) return std::nullopt;
    // i counts through all positions of all values, so the quotient advances n and the remainder
    // is the place. For "fa-hia", i is 287 and count 3: n becomes 128 + 95 = 223 and ß goes in at
    // index 2.
    n += i / count;
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    output.insert(output.begin() + i, static_cast<char32_t>(n));
    // Steps past the inserted character, since equal or larger code points that follow count from
    // there.
    ++i;
  }
  std::string utf8;
  for (char32_t c : output) append_utf8(utf8, c);
  return utf8;
}

}  // namespace tarvel::text
