// The Windows data protection API for the current user. The blob is the system's own,
// so it opens on this account of this computer only, and only with the same entropy.
#include <windows.h>

#include <dpapi.h>

#include "common/sys/io_error.h"
#include "desktop/settings/data_protection.h"

namespace tarvel::settings {
namespace {

using crypto::ByteView;
using crypto::Bytes;

DATA_BLOB blob_of(ByteView bytes) {
  DATA_BLOB blob{};
  blob.cbData = static_cast<DWORD>(bytes.size());
  // The system reads input blobs only.
  blob.pbData = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(bytes.data()));
  return blob;
}

std::unexpected<DataProtectionError> last_failure() {
  return std::unexpected(DataProtectionError{sys::IoError::last_os_error().text()});
}

// Copies the system's buffer into owned memory and releases it.
Bytes take(DATA_BLOB& out) {
  Bytes bytes(out.pbData, out.pbData + out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

class SystemDataProtection final : public DataProtection {
 public:
  std::expected<Bytes, DataProtectionError> protect(ByteView plain, ByteView entropy,
                                                    std::u16string_view description) override {
    if (plain.size() > MAXDWORD / 2 || entropy.size() > MAXDWORD / 2) return std::unexpected(DataProtectionError{"数据过长。"});
    std::wstring name(description.begin(), description.end());
    DATA_BLOB in = blob_of(plain);
    DATA_BLOB extra = blob_of(entropy);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, name.c_str(), &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return last_failure();
    }
    return take(out);
  }

  std::expected<Bytes, DataProtectionError> unprotect(ByteView blob, ByteView entropy) override {
    if (blob.size() > MAXDWORD / 2 || entropy.size() > MAXDWORD / 2) return std::unexpected(DataProtectionError{"数据过长。"});
    DATA_BLOB in = blob_of(blob);
    DATA_BLOB extra = blob_of(entropy);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return last_failure();
    }
    return take(out);
  }
};

}  // namespace

std::unique_ptr<DataProtection> make_user_data_protection() { return std::make_unique<SystemDataProtection>(); }

DataProtection& user_data_protection() {
  static DataProtection* const instance = make_user_data_protection().release();
  return *instance;
}

}  // namespace tarvel::settings
