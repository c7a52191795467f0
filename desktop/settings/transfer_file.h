// The passphrase-protected settings transfer file: one compact JSON envelope naming the
// format and its parameters, with the payload sealed by AES-256-GCM under a key derived
// from the passphrase with PBKDF2-HMAC-SHA256. Everything but `data` is authenticated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/crypto/aes_gcm.h"
#include "desktop/settings/app_error.h"
#include "common/crypto/bytes.h"
#include "desktop/settings/app_error.h"

namespace tarvel::settings {

inline constexpr std::size_t kTransferFileMaxBytes = 64 * 1024 * 1024;
inline constexpr std::uint32_t kTransferIterations = 600000;
inline constexpr std::uint32_t kTransferMinIterations = 600000;
inline constexpr std::uint32_t kTransferMaxIterations = 2000000;

inline constexpr std::string_view kTransferOpenFailed = "密码错误或配置文件无效。";
inline constexpr std::string_view kTransferRandomFailed = "无法生成加密所需的随机数据。";
inline constexpr std::string_view kTransferSealFailed = "配置加密失败。";
inline constexpr std::string_view kTransferTooLarge = "配置文件超过 64 MB。";

// The envelope's variable values; the fixed names and the version are implied.
struct TransferEnvelope {
  std::uint32_t iterations = kTransferIterations;
  std::array<std::uint8_t, 16> salt{};
  crypto::GcmNonce nonce{};
  crypto::Bytes sealed;  // ciphertext followed by the tag, the decoded `data`
};

// The envelope without `data`, compact: the associated data of the encryption.
std::string transfer_header_text(const TransferEnvelope& envelope);
// The whole file text, compact, `data` last.
std::string transfer_file_text(const TransferEnvelope& envelope);

// Reads the envelope of a file: one JSON object of the closed shape (no other member, none
// twice), the fixed names and version, iterations in bounds, strict base64 of the right
// lengths. Member order and white space do not matter. Nothing for any defect.
std::optional<TransferEnvelope> read_transfer_envelope(std::string_view file);

// Where the salt and nonce come from; false when the source fails.
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;

// The file text for the payload text, with a new salt and nonce.
std::expected<std::string, AppError> seal_transfer_file(std::string_view payload, std::string_view passphrase);
std::expected<std::string, AppError> seal_transfer_file(std::string_view payload, std::string_view passphrase,
                                                             const RandomFill& random);

// The payload text of a file; every defect and a wrong passphrase give the one error.
// The passphrase is taken as its bytes, exactly as typed.
std::expected<std::string, AppError> open_transfer_file(std::string_view file, std::string_view passphrase);

}  // namespace tarvel::settings
