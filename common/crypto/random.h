// Random bytes and short random names from the system's cryptographic generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/crypto/bytes.h"

namespace tarvel::crypto {

// Fills the buffer; false when the generator reports failure (the buffer is then cleared).
// For the few callers that report the failure instead of stopping.
[[nodiscard]] bool try_fill_random_bytes(std::span<std::uint8_t> out);

// The generator failing is a programming fault: both stop the program with
// "the system random number generator failed".
void fill_random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t count);

// Eight characters of [a-z0-9_], each of the 37 equally likely.
std::string random_token();

// A version 4 UUID in its simple form: 32 lower-case hexadecimal digits.
std::string random_uuid_simple();

// The token from a given source of 64-bit draws; random_token feeds it the generator.
std::string token_from_draws(const std::function<std::uint64_t()>& draw);

}  // namespace tarvel::crypto
