// The bytes of a settings.json through the whole load: UTF-8, JSON, shape and version
// checks, secret opening, the typed reading, upgrade and normalisation. A loaded document
// saved again (protected and rendered as the store writes it) must load back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/py_text.h"
#include "desktop/settings/secret_protection.h"
#include "desktop/settings/settings_document.h"
#include "desktop/settings/settings_store.h"

namespace {

using tarvel::crypto::ByteView;
using tarvel::crypto::Bytes;

// Stands in for the user's key, so that inputs can carry texts that open.
class FuzzProtection final : public tarvel::settings::DataProtection {
 public:
  std::expected<Bytes, tarvel::settings::DataProtectionError> protect(ByteView plain, ByteView,
                                                                      std::u16string_view) override {
    Bytes out{'f', 'z'};
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
  }
  std::expected<Bytes, tarvel::settings::DataProtectionError> unprotect(ByteView blob, ByteView) override {
    if (blob.size() < 2 || blob[0] != 'f' || blob[1] != 'z') {
      return std::unexpected(tarvel::settings::DataProtectionError{"damaged"});
    }
    return Bytes(blob.begin() + 2, blob.end());
  }
};

std::string stored_text(const tarvel::json::Value& document) {
  auto protected_copy = tarvel::settings::protect_settings(document);
  if (!protected_copy) __builtin_trap();
  auto settings = tarvel::settings::parse_settings(std::move(*protected_copy));
  if (!settings) __builtin_trap();
  settings->version.set(3);
  tarvel::json::PyJsonOptions options;
  options.indent = 2;
  return tarvel::json::py_json_dumps(tarvel::settings::settings_to_value(*settings), options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FuzzProtection facility;
  static tarvel::settings::ScopedDataProtectionOverride use(facility);
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto loaded = tarvel::settings::parse_settings_text(bytes);
  if (!loaded) {
    if (loaded.error().text().empty() || loaded.error().kind() == tarvel::settings::SettingsStoreError::Kind::App) {
      __builtin_trap();
    }
    return 0;
  }
  const tarvel::json::Value& doc = *loaded;
  if (!doc.is_object() || doc.get("version") != nullptr) __builtin_trap();
  const tarvel::json::Value* nodes = doc.get("nodes");
  const tarvel::json::Value* routes = doc.get("routes");
  if (nodes == nullptr || !nodes->is_object() || routes == nullptr || !routes->is_array()) __builtin_trap();

  auto again = tarvel::settings::parse_settings_text(stored_text(doc));
  if (!again || !(*again == doc)) __builtin_trap();
  return 0;
}
