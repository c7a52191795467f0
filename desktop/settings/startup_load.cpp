/*
 * Produces the settings document for one start, or nothing when the start has to stop. A legacy
 * file is moved in first; then the load is repeated in a loop, where an unreadable file leads to a
 * question about one backup and a restore leads back to the load. A restore checks a copy before
 * it moves anything, and reports through `stranded` when settings.json could not be put back. The
 * built-in node is updated last, on the loaded document.
 */
#include "desktop/settings/startup_load.h"

#include <chrono>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/builtin_nodes.h"
#include "desktop/settings/data_dir.h"
#include "desktop/settings/file_read.h"
#include "desktop/settings/legacy_migration.h"
#include "desktop/settings/temp_copy.h"

namespace tarvel::settings {

namespace {

namespace fs = std::filesystem;

std::unexpected<RestoreFailure> restore_failure(AppError error, std::optional<fs::path> stranded = std::nullopt) {
  return std::unexpected(RestoreFailure{SettingsStoreError::app(std::move(error)), std::move(stranded)});
}

AppError io_failure(const std::error_code& ec) { return AppError::io(sys::IoError::os(ec.value())); }

std::string backup_label(const fs::path& backup) { return path_text(backup.filename()); }

}  // namespace

// Does not throw; an empty error code means success, so callers test the result directly as a
// failure flag.
std::error_code rename_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

std::expected<void, RestoreFailure> restore_from_backup(const fs::path& backup, const RenameFile& rename) {
  const fs::path folder = data_dir();
  if (auto made = create_private_folders(folder); !made) return restore_failure(made.error());
  // The copy sits in the data folder itself, so the final rename stays inside one directory, and
  // the bytes checked below are the very bytes put in place.
  auto temp = copy_to_temp_file(backup, folder, TempFileName{".settings-restore-", ".tmp"});
  if (!temp) return restore_failure(temp.error());
  // Its own error is dropped, so the caller still reports the failure that led here.
  auto discard = [&] {
    std::error_code ec;
    fs::remove(*temp, ec);
  };

  if (auto valid = read_settings_file(*temp); !valid) {
    discard();
    // Passes the reader's error on with its kind, since nothing has been moved yet.
    return std::unexpected(RestoreFailure{valid.error(), std::nullopt});
  }

  const fs::path target = settings_path();
  std::optional<fs::path> aside;
  std::error_code ec;
  // With no settings.json there is nothing to set aside, and `aside` stays empty.
  if (fs::file_status st = fs::status(target, ec); !ec && st.type() != fs::file_type::not_found) {
    fs::path kept = folder / ("settings.unreadable-" + file_time_stamp(std::chrono::system_clock::now()) + ".json");
    if (std::error_code moved = rename(target, kept)) {
      discard();
      return restore_failure(io_failure(moved));
    }
    aside = kept;
  }
  if (std::error_code moved = rename(*temp, target)) {
    std::optional<fs::path> stranded;
    // A non-empty code here means the move back failed too, so the user's settings now exist only
    // under the `aside` name.
    if (aside && rename(*aside, target)) stranded = aside;
    discard();
    return restore_failure(io_failure(moved), stranded);
  }
  return {};
}

std::optional<json::Value> load_settings_at_startup(MessageBoxes& boxes, const RenameFile& rename,
                                                    BuiltinNodeSave save) {
  LegacyMigration migration = migrate_legacy_settings(boxes);
  if (migration.outcome == LegacyMigration::Outcome::failed) return std::nullopt;

  // Listed once, before the loop. `next_backup` only grows, so a backup is offered at most once
  // and the loop ends after the last one.
  const std::vector<fs::path> backups = list_settings_backups();
  std::size_t next_backup = 0;
  json::Value document;
  for (;;) {
    auto loaded = load_settings_file();
    if (loaded) {
      document = std::move(*loaded);
      break;
    }
    const std::string& text = loaded.error().text();
    const std::string settings_file = path_text(settings_path());
    // Secrets that cannot be decrypted end the start before any backup is offered; settings.json
    // stays as it is.
    if (loaded.error().kind() == SettingsStoreError::Kind::Credentials) {
      log::error(kShellLog, "设置中的凭据无法解密：" + text);
      boxes.show_message_box(text + "\n\n请在保存这些设置的系统账户中打开 Tarvel。\n设置文件：" + settings_file, false);
      return std::nullopt;
    }
    log::error(kShellLog, "设置无法读取：" + text);
    if (loaded.error().kind() == SettingsStoreError::Kind::App) {
      // The reading side gives no such error; a backup would not help with one.
      boxes.show_message_box(text + "\n\n设置文件：" + settings_file, false);
      return std::nullopt;
    }
    if (next_backup >= backups.size()) {
      boxes.show_message_box(text + "\n\n没有可用的备份。\n设置文件：" + settings_file, false);
      return std::nullopt;
    }
    // Counted as used before the question, so a failed restore moves on to the next older backup.
    const fs::path& backup = backups[next_backup++];
    const std::string name = backup_label(backup);
    if (!boxes.show_message_box(text + "\n\n要从备份 " + name + " 恢复吗？无法读取的文件会改名保留。", true)) {
      return std::nullopt;
    }
    auto restored = restore_from_backup(backup, rename);
    if (restored) {
      log::warning(kShellLog, "已从备份 " + name + " 恢复设置");
      // The restored file goes through the same load as any other; if that fails, the next backup
      // is offered.
      continue;
    }
    std::string failed = "从备份 " + name + " 恢复失败：" + restored.error().error.text();
    log::error(kShellLog, failed);
    if (restored.error().stranded) {
      // settings.json is gone and the settings sit under another name: going on would
      // start from the default document and the next save would write over them.
      boxes.show_message_box(failed + "\n\n设置文件已被改名，未能移回原处。你的设置保存在：\n" +
                                 path_text(*restored.error().stranded) +
                                 "\n请把它改回 settings.json 后再启动 Tarvel。",
                             false);
      return std::nullopt;
    }
    boxes.show_message_box(failed + "\n\n当前设置文件没有改动。", false);
  }

  // Reached only with a loaded document, so the legacy copy is not given up while the moved
  // settings are unproven.
  if (migration.outcome == LegacyMigration::Outcome::moved) offer_legacy_copy_removal(migration.legacy_path, boxes);

  if (update_builtin_nodes(document)) {
    // Captures nothing, because in the background case it runs on another thread, possibly after
    // this function has returned. A failed save is only logged; the updated document is still
    // returned.
    auto report = [](const std::expected<void, SettingsStoreError>& saved) {
      if (saved) {
        log::info(kShellLog, "已更新内置节点");
      } else {
        log::warning(kShellLog, "保存内置节点失败：" + saved.error().text());
      }
    };
    if (save == BuiltinNodeSave::in_background) {
      // The document is passed by value, so the caller may change the returned one while this copy
      // is being written.
      save_settings_in_background(document, true, report);
    } else {
      report(save_settings(document, true));
    }
  }
  return document;
}

std::optional<json::Value> load_settings_at_startup() {
  StderrMessageBoxes boxes;
  return load_settings_at_startup(boxes);
}

}  // namespace tarvel::settings
