// The signed envelope of update data ({"payload": {...}, "signature": base64}) and the
// distribution configuration that names the update key and the manifest address.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace tarvel::updater {

inline constexpr std::string_view kSignatureRefused = "签名校验失败，数据不可用。";

// The payload's text as the signer signed it: sorted keys, "," and ":", non-ASCII kept.
std::string canonical_payload_text(const json::Value& value);

// A copy of the payload object when the Ed25519 signature over its canonical text verifies
// with `key` (base64 of 32 bytes); every defect gives the one refusal text.
std::expected<json::Value, std::string> verify_signed_payload(const json::Value& envelope, std::string_view key);

// The compiled-in configuration (a test build reads the file the test endpoints name
// instead), parsed afresh at every call; the reader's message on a parse error.
std::expected<json::Value, std::string> distribution_config();

// The `public_key` of `updates`, empty when the configuration lacks it or does not parse.
std::string configured_public_key();

}  // namespace tarvel::updater
