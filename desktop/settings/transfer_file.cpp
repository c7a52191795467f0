/*
 * Seals a payload text into the JSON envelope and opens it again. Sealing draws a salt and nonce,
 * writes the header from them, derives the key and encrypts the payload with the header as
 * associated data. Opening reads the envelope strictly, rebuilds the header from the parsed values
 * and repeats the derivation before decrypting. Both directions share one header writer, because
 * the tag matches only if the two header texts agree to the byte; changing its output would stop
 * existing files from opening.
 */
#include "desktop/settings/transfer_file.h"

#include <algorithm>

#include "common/crypto/pbkdf2.h"
#include "common/crypto/random.h"
#include "common/json/reader.h"
#include "common/text/base64.h"
#include "desktop/settings/transfer_payload.h"

namespace tarvel::settings {

namespace {

using json::Kind;
using json::Value;

constexpr std::string_view kFormat = "tarvel-transfer";
constexpr std::string_view kKdfName = "pbkdf2-sha256";
constexpr std::string_view kCipherName = "aes-256-gcm";
// The algorithm's own bound, as the format states it.
constexpr std::uint64_t kSealInputLimit = std::uint64_t{1} << 36;

std::unexpected<AppError> refused(std::string_view message) {
  return std::unexpected(AppError::refused(std::string(message)));
}

void append_string(std::string& out, std::string_view s) { append_transfer_string(out, s); }

// The header without its closing brace; the file adds `data` before closing it.
std::string open_header(const TransferEnvelope& e) {
  // Member order, the lack of spaces and the spelling of numbers are all part of the authenticated
  // text.
  std::string out = "{\"format\":";
  append_string(out, kFormat);
  out += ",\"version\":1,\"kdf\":{\"name\":";
  append_string(out, kKdfName);
  out += ",\"iterations\":";
  out += std::to_string(e.iterations);
  out += ",\"salt\":";
  append_string(out, text::base64_encode(e.salt));
  out += "},\"cipher\":{\"name\":";
  append_string(out, kCipherName);
  out += ",\"nonce\":";
  append_string(out, text::base64_encode(e.nonce));
  out += "}";
  return out;
}

// An object holding exactly the given members, each once; the values in that order.
template <std::size_t N>
std::optional<std::array<const Value*, N>> closed_object(const Value* v, const std::array<std::string_view, N>& names) {
  // With exactly N members and N distinct names all found, there is no room for an extra one: a
  // `kdf` with an added "x" has 4 members, not 3. Repeated names are caught separately through
  // `duplicates`.
  if (v == nullptr || !v->is_object() || v->as_object().size() != N) return std::nullopt;
  std::array<const Value*, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out[i] = v->get(names[i]);
    if (out[i] == nullptr) return std::nullopt;
  }
  return out;
}

// Like the two helpers below, needs a non-null pointer, which a filled `closed_object` result
// guarantees.
bool is_text(const Value* v, std::string_view expected) {
  return v->is_string() && v->as_string() == expected;
}

// A JSON integer from 0 to 2^32 - 1, no fraction or exponent.
std::optional<std::uint32_t> u32_of(const Value* v) {
  // Without the bound, 4294967297 would narrow to 1 and pass as the version.
  if (!v->is_u64() || v->as_u64() > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v->as_u64());
}

template <std::size_t N>
bool decode_exact(const Value* v, std::array<std::uint8_t, N>& out) {
  if (!v->is_string()) return false;
  auto bytes = text::base64_decode(v->as_string());
  // The size must match before the copy, since a longer input would run past the fixed array.
  if (!bytes || bytes->size() != N) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

}  // namespace

std::string transfer_header_text(const TransferEnvelope& envelope) { return open_header(envelope) + "}"; }

std::string transfer_file_text(const TransferEnvelope& envelope) {
  std::string out = open_header(envelope);
  out += ",\"data\":";
  append_string(out, text::base64_encode(envelope.sealed));
  out += "}";
  return out;
}

std::optional<TransferEnvelope> read_transfer_envelope(std::string_view file) {
  auto doc = json::parse_json_document(file);
  if (!doc || !doc->duplicates.empty()) return std::nullopt;
  // The pointers taken from here on refer into `doc`, which has to stay alive until the values are
  // copied out.
  auto top = closed_object<5>(&doc->value, {"format", "version", "kdf", "cipher", "data"});
  if (!top) return std::nullopt;
  auto [format, version, kdf_value, cipher_value, data] = *top;
  auto kdf = closed_object<3>(kdf_value, {"name", "iterations", "salt"});
  auto cipher = closed_object<2>(cipher_value, {"name", "nonce"});
  if (!kdf || !cipher) return std::nullopt;

  // An empty optional compares unequal to 1, so a version of the wrong type fails here as well.
  if (!is_text(format, kFormat) || u32_of(version) != 1u) return std::nullopt;
  // The count is used for key derivation before anything is authenticated, so the upper bound caps
  // the work a file can demand, and the lower one rejects weaker derivation.
  auto iterations = u32_of((*kdf)[1]);
  if (!is_text((*kdf)[0], kKdfName) || !iterations || *iterations < kTransferMinIterations ||
      *iterations > kTransferMaxIterations || !is_text((*cipher)[0], kCipherName)) {
    return std::nullopt;
  }
  TransferEnvelope e;
  e.iterations = *iterations;
  if (!decode_exact((*kdf)[2], e.salt) || !decode_exact((*cipher)[1], e.nonce)) return std::nullopt;
  if (!data->is_string()) return std::nullopt;
  auto sealed = text::base64_decode(data->as_string());
  // Exactly one tag's length is accepted: that is what an empty payload seals to.
  if (!sealed || sealed->size() < crypto::kGcmTagSize) return std::nullopt;
  e.sealed = std::move(*sealed);
  return e;
}

std::expected<std::string, AppError> seal_transfer_file(std::string_view payload, std::string_view passphrase) {
  return seal_transfer_file(payload, passphrase, crypto::try_fill_random_bytes);
}

std::expected<std::string, AppError> seal_transfer_file(std::string_view payload, std::string_view passphrase,
                                                             const RandomFill& random) {
  TransferEnvelope e;
  // Salt first, then nonce; a failed salt ends the call before the nonce is requested. The
  // iteration count is the default from TransferEnvelope.
  if (!random(e.salt) || !random(e.nonce)) return refused(kTransferRandomFailed);
  std::string header = transfer_header_text(e);
  if (header.size() > kSealInputLimit || payload.size() > kSealInputLimit) return refused(kTransferSealFailed);

  crypto::Aes256Key key{};
  crypto::pbkdf2_hmac_sha256(passphrase, e.salt, e.iterations, key);
  auto sealed = crypto::aes256gcm_seal(key, e.nonce, header, payload);
  if (!sealed) return refused(kTransferSealFailed);
  e.sealed = std::move(*sealed);

  std::string file = transfer_file_text(e);
  // Checked on the finished text because base64 turns 3 bytes into 4 characters: a payload of 48
  // MiB already gives 64 MiB of data text before the header is added.
  if (file.size() > kTransferFileMaxBytes) return refused(kTransferTooLarge);
  return file;
}

std::expected<std::string, AppError> open_transfer_file(std::string_view file, std::string_view passphrase) {
  // Tested first, so an oversized text is never parsed.
  if (file.size() > kTransferFileMaxBytes) return refused(kTransferOpenFailed);
  auto e = read_transfer_envelope(file);
  if (!e) return refused(kTransferOpenFailed);
  // The header is rebuilt from the values read, so layout and member order do not matter.
  std::string header = transfer_header_text(*e);
  crypto::Aes256Key key{};
  crypto::pbkdf2_hmac_sha256(passphrase, e->salt, e->iterations, key);
  auto plain = crypto::aes256gcm_open(key, e->nonce, header, e->sealed);
  // A wrong passphrase yields another key and fails the tag check, just as altered data does, so
  // the two cannot be told apart.
  if (!plain) return refused(kTransferOpenFailed);
  return crypto::to_text(*plain);
}

}  // namespace tarvel::settings
