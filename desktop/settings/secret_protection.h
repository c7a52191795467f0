// Secrets of the settings at rest: node passwords, keys, identifiers and resolver lists,
// and subscription addresses are stored as "dpapi:v1:" and the base64 of a blob that only
// the signed-in user can open. In memory the settings always hold the plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/bytes.h"
#include "common/crypto/digest.h"
#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/data_protection.h"

namespace tarvel::settings {

inline constexpr std::string_view kProtectedPrefix = "dpapi:v1:";
// A form of an older version; it can no longer be opened.
inline constexpr std::string_view kKeyringPrefix = "keyring:v1:";
inline constexpr std::string_view kCredentialsMessage =
    "设置里的加密凭据无法在当前系统账户下解密。设置文件可能来自其他电脑或其他账户。";

// Begins with "dpapi:v1:" or "keyring:v1:".
bool has_protected_prefix(std::string_view text);

// The facility that protect and unprotect use: the current user's, or while one of these
// lives (tests, the fuzz driver), the one it names. Process-wide; the protection cache
// is emptied when the facility changes.
class ScopedDataProtectionOverride {
 public:
  explicit ScopedDataProtectionOverride(DataProtection& facility);
  ~ScopedDataProtectionOverride();
  ScopedDataProtectionOverride(const ScopedDataProtectionOverride&) = delete;
  ScopedDataProtectionOverride& operator=(const ScopedDataProtectionOverride&) = delete;

 private:
  DataProtection* previous_;
};

// Protects (encrypt) or opens bytes for the current user, with the application's
// description and entropy. A failure is an I/O error carrying the system's reason.
std::expected<crypto::Bytes, AppError> dpapi_crypt(bool encrypt, crypto::ByteView bytes);

// Digest of a value's compact text -> its protected text, so that an unchanged secret
// keeps its stored text. Keeps the 256 most recently added digests in insertion order.
class ProtectionCache {
 public:
  static constexpr std::size_t kCapacity = 256;

  std::optional<std::string> find(const crypto::Sha256Digest& digest) const;
  // A digest already held gets the new text and keeps its place.
  void insert(const crypto::Sha256Digest& digest, std::string text);
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    crypto::Sha256Digest digest;
    std::string text;
  };
  std::vector<Entry> entries_;
};

// The compact text a value is protected as: no indent, ", " and ": ", UTF-8 as it is.
std::string secret_text(const json::Value& value);

std::expected<std::string, AppError> protect_secret(const json::Value& value);
// Fails with kCredentialsMessage (action_refused) for anything that is not protected text
// this user can open.
std::expected<json::Value, AppError> unprotect_secret(std::string_view text);

// Lower-cased in full and with "ß" as "ss", one of the twelve names of secret members.
bool is_secret_key(std::optional<std::string_view> name);

using ValueCallback =
    std::function<std::expected<json::Value, AppError>(std::optional<std::string_view> name, const json::Value& value)>;

// A new value with every null, boolean, number and string replaced by the callback's
// result, given with its nearest member name. The first error ends the walk.
std::expected<json::Value, AppError> map_json_values(const json::Value& value, std::optional<std::string_view> name,
                                                     const ValueCallback& callback);
// The document's `nodes` object with each node walked (the node's own name is not a
// member name); an empty object when there is none.
std::expected<json::Value, AppError> map_node_values(const json::Value& document, const ValueCallback& callback);

std::expected<json::Value, AppError> protect_node_secret(std::optional<std::string_view> name,
                                                         const json::Value& value);
std::expected<json::Value, AppError> unprotect_value(std::optional<std::string_view> name, const json::Value& value);

// The copy of the document that is written: node secrets and subscription addresses
// protected, and every text in nodes and subscriptions that looks like protected text
// protected as well, so that loading gives it back as it was.
std::expected<json::Value, AppError> protect_settings(const json::Value& document);
std::expected<json::Value, AppError> unprotect_subscription_values(const json::Array& entries);

}  // namespace tarvel::settings
