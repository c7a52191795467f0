// Protection of secrets at rest for the user the application runs as: what the Windows
// data protection API gives, behind a small interface. A blob made for one user (one
// key) opens only for that user; each protection of the same bytes gives another blob.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/crypto/bytes.h"

namespace tarvel::settings {

// The system's reason, worded for a person; the caller makes its I/O error of it.
struct DataProtectionError {
  std::string message;
};

class DataProtection {
 public:
  virtual ~DataProtection() = default;

  // The blob for the bytes. The description is stored with the blob; the entropy must
  // be given again to open it. Both are bound to the blob: changing either fails the open.
  virtual std::expected<crypto::Bytes, DataProtectionError> protect(crypto::ByteView plain, crypto::ByteView entropy,
                                                                    std::u16string_view description) = 0;

  // The bytes a blob holds, or an error for a blob of another user, another entropy, or
  // one that is damaged.
  virtual std::expected<crypto::Bytes, DataProtectionError> unprotect(crypto::ByteView blob,
                                                                      crypto::ByteView entropy) = 0;
};

// The facility of the current user, found anew from the environment (on Linux: HOME and
// XDG_CONFIG_HOME). Nothing is read or created before the first call.
std::unique_ptr<DataProtection> make_user_data_protection();

// One process-wide facility of the current user, made on first use and never destroyed.
DataProtection& user_data_protection();

}  // namespace tarvel::settings
