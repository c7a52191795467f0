// settings.json in the data folder: read, upgraded and checked on the way in, protected
// and written whole on the way out, with timestamped backups in `backups`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <expected>
#include <functional>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::settings {

inline constexpr std::int64_t kSettingsVersion = 3;
inline constexpr std::size_t kBackupsKept = 10;

inline constexpr std::string_view kUnreadablePrefix = "设置文件无法读取：";
// The document is small; a settings file past this bound is read as unreadable, not loaded.
inline constexpr std::size_t kSettingsFileLimit = 64 * 1024 * 1024;
inline constexpr std::string_view kIncompleteMessage = "设置文件的内容不完整。";
inline constexpr std::string_view kNewerVersionMessage = "设置文件来自更新版本的 Tarvel，请安装新版本后再打开。";

class SettingsStoreError {
 public:
  enum class Kind { App, Invalid, Credentials };

  static SettingsStoreError app(AppError error) { return SettingsStoreError(Kind::App, std::move(error)); }
  static SettingsStoreError invalid(std::string message) {
    return SettingsStoreError(Kind::Invalid, AppError::refused(std::move(message)));
  }
  static SettingsStoreError credentials(std::string message) {
    return SettingsStoreError(Kind::Credentials, AppError::refused(std::move(message)));
  }

  Kind kind() const { return kind_; }
  // The message, or the AppError's text.
  const std::string& text() const { return error_.message; }
  // The AppError of the App kind; the others are refusals with their message.
  const AppError& app_error() const { return error_; }

  friend bool operator==(const SettingsStoreError&, const SettingsStoreError&) = default;

 private:
  SettingsStoreError(Kind kind, AppError error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  AppError error_;
};

std::filesystem::path settings_path();

// The document in settings.json, or {"nodes": {}, "routes": []} when there is no file.
std::expected<json::Value, SettingsStoreError> load_settings_file();
std::expected<json::Value, SettingsStoreError> read_settings_file(const std::filesystem::path& path);
// What read_settings_file does once it has the file's bytes.
std::expected<json::Value, SettingsStoreError> parse_settings_text(std::string_view bytes);

std::expected<json::Value, AppError> unprotect_settings(const json::Value& document);
void normalize_capture_settings(json::Value& document);

// Writes the document (plain secrets, never changed) as version 3 with its secrets
// protected; nothing is written when the file already holds that text. With `backup`,
// the file being replaced is kept in `backups` first, the ten newest backups kept.
std::expected<void, SettingsStoreError> save_settings(const json::Value& document, bool backup);
// The same save on a thread of its own, for a start that should not wait on the disk before
// its window appears. Every later save_settings waits until it has finished, so it never
// overtakes a newer document; `done` gets its result on that thread. When no thread can be
// started it saves before returning.
void save_settings_in_background(json::Value document, bool backup,
                                 std::function<void(const std::expected<void, SettingsStoreError>&)> done);
// Returns once no background save is running: before the program ends.
void wait_for_background_save();
// Backups in `backups`, newest name first; empty when the folder cannot be read.
std::vector<std::filesystem::path> list_settings_backups();
// One step of a folder's listing: the entry read, or the error of an entry that could not be.
using FolderListingStep = std::expected<std::filesystem::path, std::error_code>;
// The backups among the steps of a listing of `backups`, newest name first. A failed step
// is passed over and the walk goes on, so one unreadable entry costs neither the pruning
// nor the restore offer the entries after it.
std::vector<std::filesystem::path> settings_backups_among(const std::vector<FolderListingStep>& listing);

// The local time as file names carry it: YYYYMMDD-HHMMSS-ffffff (microseconds).
std::string file_time_stamp(std::chrono::system_clock::time_point time);

}  // namespace tarvel::settings
