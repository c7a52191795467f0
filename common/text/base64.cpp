/*
 * Encodes bytes in groups of three to four characters and decodes them through a reverse table
 * built at compile time. The string_view overload and base64url_encode both rest on the span
 * encoder. base64_decode_described does all the checking, and base64_decode only drops its
 * message.
 */
#include "common/text/base64.h"

#include <array>

#include <fmt/format.h>

namespace tarvel::text {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet: the entry for a character's byte is its 6-bit value, and -1 marks bytes
// outside the alphabet. "=" is among those, so the decoder has to tell it apart itself.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr std::array<std::int8_t, 256> kValues = make_values();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two characters, the second padded with zero bits. 0x4D gives 19 and 16, so
  // "TQ==".
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode_described(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length."));
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // Counts two at most. A further "=" stays among the data characters and is refused in the
    // loop.
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t data_chars = text.size() - padding;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    int v = kValues[byte];
    if (v < 0) {
      if (byte == '=') return std::unexpected(std::string("Invalid padding"));
      return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", byte, i));
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the bits not yet written, so acc cannot overflow and its final value is the
      // leftover alone.
      acc &= (1u << bits) - 1;
    }
  }
  // What is left is the low bits of the last character, which encoding always leaves zero.
  // Three "=" leave six bits over, which no encoding produces.
  if (bits >= 6) return std::unexpected(std::string("Invalid padding"));
  // "TQ==" leaves four zero bits and gives 0x4D. "TR==" would give the same byte but leaves 1, so
  // it is refused and each byte sequence keeps a single text.
  if (acc != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[data_chars - 1]),
                                       data_chars - 1));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto decoded = base64_decode_described(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string text = base64_encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace tarvel::text
