/*
 * Checks signed update data and reads the configuration that supplies the update key. Verification
 * writes the parsed payload out again in one canonical form and checks the signature over that
 * text, not over the bytes received. The configuration is read anew for a key lookup, so nothing
 * is cached between calls.
 */
#include "desktop/updater/signed_payload.h"


#include "common/crypto/ed25519.h"
#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/files.h"
#include "common/sys/outside_endpoints.h"
#include "common/text/base64.h"
#include "tarvel/build_values.h"

namespace tarvel::updater {

std::string canonical_payload_text(const json::Value& value) {
  json::PyJsonOptions options;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  options.sort_keys = true;
  // The signature covers bytes, so writing "é" as an escape here would make a good signature fail.
  options.ensure_ascii = false;
  return json::py_json_dumps(value, options);
}

std::expected<json::Value, std::string> verify_signed_payload(const json::Value& envelope, std::string_view key) {
  auto refused = [] { return std::unexpected(std::string(kSignatureRefused)); };
  const json::Value* payload = envelope.get("payload");
  if (!envelope.is_object() || payload == nullptr) return refused();
  auto key_bytes = text::base64_decode(key);
  // The length must be settled before the copy below, which fills a fixed-size key.
  if (!key_bytes || key_bytes->size() != 32) return refused();
  const json::Value* signature = envelope.get("signature");
  if (signature == nullptr || !signature->is_string()) return refused();
  auto signature_bytes = text::base64_decode(signature->as_string());
  if (!signature_bytes || signature_bytes->size() != 64) return refused();
  crypto::Ed25519PublicKey public_key{};
  std::copy(key_bytes->begin(), key_bytes->end(), public_key.begin());
  // The verifier refuses a key that is not a point of the curve.
  if (!crypto::ed25519_verify(public_key, canonical_payload_text(*payload), *signature_bytes)) return refused();
  // A correctly signed array or string gets this far; callers are promised an object.
  if (!payload->is_object()) return refused();
  return *payload;
}

std::expected<json::Value, std::string> distribution_config() {
  std::string text = build_values::update_config;
  // When an endpoint file is named but cannot be read, the call fails instead of falling back to
  // the compiled text.
  if (auto file = sys::test_endpoint_text("update_config_file")) {
    auto read = sys::read_whole_file(*file);
    if (!read) return std::unexpected("无法读取分发配置。");
    text = std::move(*read);
  }
  auto parsed = json::parse_json_text(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return std::move(*parsed);
}

std::string configured_public_key() {
  auto config = distribution_config();
  if (!config) return {};
  const json::Value* updates = config->get("updates");
  const json::Value* key = updates == nullptr ? nullptr : updates->get("public_key");
  // A key that is not a string also gives empty text, which verify_signed_payload refuses because
  // it does not decode to 32 bytes.
  return key != nullptr && key->is_string() ? key->as_string() : std::string();
}

}  // namespace tarvel::updater
