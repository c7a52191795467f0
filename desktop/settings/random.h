// Random bytes and names from the system's cryptographic generator. A failing generator
// is a programming fault: the program stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvel::settings {

inline constexpr const char* kTokenAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
inline constexpr std::size_t kTokenLength = 8;

std::vector<std::uint8_t> random_bytes(std::size_t count);

// 8 characters of kTokenAlphabet, each equally likely.
std::string random_token();
// The same from any source of 64-bit draws (little-endian 8-byte reads of random_bytes in
// random_token); draws from the top 12 values are discarded so 37 divides the range.
std::string random_token_from(const std::function<std::uint64_t()>& draw);

// A version 4 UUID in its simple form: 32 lower-case hexadecimal digits.
std::string random_uuid_simple();

}  // namespace tarvel::settings
