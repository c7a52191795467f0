// The settings of one start of the application: a legacy file moved in, settings.json
// loaded, a backup restored with the user's consent when the file cannot be used, and
// the built-in node brought up to date.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "common/json/value.h"
#include "desktop/settings/message_box.h"
#include "desktop/settings/settings_store.h"

namespace tarvel::settings {

using RenameFile = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;
// The file system's rename, replacing an existing target.
std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

struct RestoreFailure {
  SettingsStoreError error;
  // Set when settings.json was moved aside and could not be moved back: the file that
  // now holds the user's settings.
  std::optional<std::filesystem::path> stranded;
};

// Puts the backup's bytes in place of settings.json once they read as settings; an
// existing settings.json is kept beside it as settings.unreadable-<time>.json.
std::expected<void, RestoreFailure> restore_from_backup(const std::filesystem::path& backup,
                                                        const RenameFile& rename = rename_file);

// When the built-in node's update is written: before the document is returned, or on a thread
// of its own (see save_settings_in_background) so that a window start need not wait on the disk.
enum class BuiltinNodeSave { before_return, in_background };

// The document, or nothing when the user has been told why there is none (or declined).
std::optional<json::Value> load_settings_at_startup(MessageBoxes& boxes, const RenameFile& rename = rename_file,
                                                    BuiltinNodeSave save = BuiltinNodeSave::before_return);
// With the boxes on standard error and every question answered No, for a start that has
// no window to show them in.
std::optional<json::Value> load_settings_at_startup();

}  // namespace tarvel::settings
