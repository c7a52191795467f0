/*
 * Turns the current configuration into a sealed transfer file on disk. The action checks the
 * passphrase and its confirmation, asks the window for a path, then copies the settings and the
 * live UI preferences under one lock and merges them into a typed record. The path-level export
 * serializes that record, seals it and writes it as the last step, so a failure on the way there
 * leaves the disk untouched.
 */
#include "desktop/settings/transfer_export.h"

#include "desktop/settings/atomic_write.h"
#include "desktop/settings/transfer_file.h"
#include "desktop/settings/transfer_payload.h"

namespace tarvel::settings {

namespace {

// A missing member and one that is not a string both come back empty, so the length check refuses
// them as too short. The view points into `payload`, which must outlive it.
std::string_view text_member(const json::Value& payload, std::string_view name) {
  const json::Value* v = payload.get(name);
  const std::string* s = v != nullptr ? v->if_string() : nullptr;
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

// Code points of UTF-8 text: every byte that does not continue a sequence.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx. "电池" is six bytes, four of them continuations, and
  // counts as 2.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::expected<void, AppError> export_settings_transfer(const std::filesystem::path& path, const Settings& record,
                                                       std::string_view passphrase) {
  auto payload = settings_to_json(record);
  if (!payload) return std::unexpected(payload.error());
  auto file = seal_transfer_file(*payload, passphrase);
  if (!file) return std::unexpected(file.error());
  if (file->size() > kTransferFileMaxBytes) return std::unexpected(AppError::refused(std::string(kTransferTooLarge)));
  return write_file_atomically(path, *file);
}

std::expected<json::Value, AppError> export_settings_transfer_action(DesktopApi& api, const json::Value& payload) {
  std::string_view passphrase = text_member(payload, "passphrase");
  if (code_points(passphrase) < kMinPassphraseChars) {
    return std::unexpected(AppError::refused(std::string(kPassphraseTooShort)));
  }
  const json::Value* confirmation = payload.get("confirmation");
  // The type is tested before `as_string`, and the comparison is by bytes.
  if (confirmation == nullptr || !confirmation->is_string() || confirmation->as_string() != passphrase) {
    return std::unexpected(AppError::refused(std::string(kPassphraseMismatch)));
  }
  WindowHost* host = api.window_host();
  if (host == nullptr) return std::unexpected(AppError::refused(std::string(window_not_ready)));
  FileDialogRequest options = transfer_import_dialog();
  options.file_name = std::string(kExportFileName);
  std::optional<std::filesystem::path> path = host->save_file_dialog(options);
  // Cancelling is a normal reply, not an error.
  if (!path) return json::Value(json::Object{{"cancelled", json::Value(true)}});

  // Settings and preferences of one moment: a commit in between would pair them wrongly.
  std::shared_ptr<const json::Value> document;
  json::Object preferences;
  {
    std::lock_guard lock(api.ui_preferences_mutex());
    document = api.current_settings();
    preferences = api.copy_ui_preferences();
  }
  // Parsing runs after the lock is released, on the shared document and the private copy.
  auto record = settings_from_value(*document);
  if (!record) return std::unexpected(AppError::invalid_json(record.error().message, 0, 0));
  auto ui = ui_preferences_from_value(json::Value(std::move(preferences)));
  if (!ui) return std::unexpected(AppError::invalid_json(ui.error().message, 0, 0));
  // The live preferences replace whatever the document held for them.
  record->ui_preferences = Field<UiPreferences>::typed(std::move(*ui));

  auto written = export_settings_transfer(*path, *record, passphrase);
  if (!written) return std::unexpected(written.error());
  return json::Value(json::Object{{"detail", json::Value(kExportedDetail)}});
}

}  // namespace tarvel::settings
