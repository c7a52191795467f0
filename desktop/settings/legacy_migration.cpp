/*
 * Moves an old settings file into the data folder, then offers to delete the old copy. The
 * migration runs only when no settings file is found in the new place; it reads, parses, saves and
 * loads back, and succeeds when the loaded document equals the saved one. A failure on the way is
 * logged and shown. The path returned on success is what the separate removal step takes, so the
 * old copy is still there until the user has been asked.
 */
#include "desktop/settings/legacy_migration.h"

#include <string>
#include <system_error>

#include "common/json/reader.h"
#include "common/log/log.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/data_dir.h"
#include "common/sys/files.h"
#include "desktop/settings/file_read.h"
#include "desktop/settings/settings_store.h"

namespace tarvel::settings {

namespace {

namespace fs = std::filesystem;

// Follows links, so a link whose target is gone counts as absent, and so does a path whose status
// cannot be read.
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

// A regular file itself, not a folder and not a link to something else.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(path, ec);
  return !ec && status.type() == fs::file_type::regular;
}

std::expected<void, SettingsStoreError> move_in(const fs::path& legacy) {
  auto bytes = sys::read_whole_file(sys_path(legacy));
  if (!bytes) return std::unexpected(SettingsStoreError::app(AppError::io(bytes.error())));
  auto parsed = json::parse_json_text(*bytes);
  if (!parsed) return std::unexpected(SettingsStoreError::app(AppError::invalid_json(parsed.error())));
  if (!parsed->is_object()) {
    return std::unexpected(SettingsStoreError::app(AppError{ErrorCode::invalid_json, "legacy settings are not an object"}));
  }
  json::Value document = std::move(*parsed);
  // The save writes a version of its own and the load gives none back, so a version left in here
  // would make the comparison below fail.
  document.as_object().erase("version");
  if (auto saved = save_settings(document, true); !saved) return saved;

  auto loaded = load_settings_file();
  // A file that does not read back as it was saved must not stay: the next start would
  // find it and never look at the legacy file again.
  bool same = loaded && *loaded == document;
  if (!same) {
    std::error_code ec;
    // An error of the removal is ignored, so that the caller gets the load or comparison failure
    // as the reason.
    fs::remove(settings_path(), ec);
    if (!loaded) return std::unexpected(loaded.error());
    return std::unexpected(SettingsStoreError::invalid(std::string(kMigrationCheckFailed)));
  }
  return {};
}

}  // namespace

fs::path legacy_settings_path() { return app_dir() / "data" / "settings.json"; }

LegacyMigration migrate_legacy_settings(MessageBoxes& boxes) {
  // A settings file already there wins, even one that cannot be parsed, so the migration does not
  // overwrite it.
  if (metadata_readable(settings_path())) return {};
  const fs::path legacy = legacy_settings_path();
  if (!regular_file(legacy)) return {};

  if (auto moved = move_in(legacy); !moved) {
    const std::string& text = moved.error().text();
    log::error(kShellLog, "迁移旧版设置失败: " + text);
    boxes.show_message_box("无法迁移旧版设置：" + text + "\n\n旧文件没有改动：" + path_text(legacy), false);
    return {LegacyMigration::Outcome::failed, {}};
  }
  log::info(kEngineLog, "已把旧版设置迁移到 " + path_text(data_dir()) + " 并加密保存");
  return {LegacyMigration::Outcome::moved, legacy};
}

void offer_legacy_copy_removal(const fs::path& legacy, MessageBoxes& boxes) {
  // The copy may have gone since the migration, and then there is nothing to ask.
  if (!regular_file(legacy)) return;
  const std::string where = path_text(legacy);
  bool remove = boxes.show_message_box("设置已迁移到 " + path_text(data_dir()) +
                                           "，凭据已加密保存。\n\n旧位置还留有一份未加密的副本：\n" + where +
                                           "\n\n现在删除这份未加密副本吗？",
                                       true);
  if (!remove) return;
  std::error_code ec;
  if (fs::remove(legacy, ec) && !ec) {
    log::info(kShellLog, "已删除旧版未加密设置文件");
    return;
  }
  // remove returns false without an error when the file is already gone, so a code is supplied for
  // the message.
  if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  boxes.show_message_box("无法删除旧文件，请手动删除：\n" + where + "\n\n" + sys::IoError::os(ec.value()).text(), false);
}

}  // namespace tarvel::settings
