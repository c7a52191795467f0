// Base64 with the standard alphabet and "=" padding (RFC 4648 section 4). Decoding is
// strict: a text is accepted only when it is exactly what encoding its bytes gives.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::text {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding (section 5): a token
// that goes into a URL or a command line as it is.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// Nothing for a character outside the alphabet (white space included), a length that is
// not a multiple of four, "=" anywhere but as one or two final characters, or leftover
// bits of the last character that are not zero.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The same, with the decoder's description of the fault it met.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode_described(std::string_view text);

}  // namespace tarvel::text
