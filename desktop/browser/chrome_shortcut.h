// The binding of the desktop's Chrome icon to Tarvel: binding, reading and undoing it.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::browser {

// The one process-wide lock of the icon binding: reads, binds, unbinds and the pending
// retry hold it for their whole work, so they never interleave within the process. It is
// reentrant, and taken before the state lock, never while holding it.
std::recursive_mutex& chrome_shortcut_lock();

// `chrome-shortcut.json` in the data folder.
std::filesystem::path chrome_shortcut_record_path();

// The record as stored (unknown members kept), nothing without a record file.
std::expected<std::optional<json::Value>, settings::AppError> read_chrome_shortcut_record();

// The binding record as the page sees it, or nothing when the icon is not bound.
std::expected<std::optional<json::Value>, settings::AppError> read_chrome_shortcut_binding();

// Binds the chosen desktop entry or Chrome program; the binding read back (null when the
// record vanished meanwhile).
std::expected<json::Value, settings::AppError> bind_chrome_shortcut(const std::string& source);

// The same work done in this process, as the desktop user: what the worker runs.
std::expected<json::Value, settings::AppError> bind_chrome_shortcut_as_user(const std::string& source);
std::expected<json::Value, settings::AppError> unbind_chrome_shortcut_as_user();

// Restores the user's own Chrome icon; the value is {"detail": text} for the page, at once
// when there is no record.
std::expected<json::Value, settings::AppError> unbind_chrome_shortcut();

// Where a created icon goes: the first free "Chrome（专线）.desktop", " (2)"… name on the
// user's desktop.
std::expected<std::string, settings::AppError> desktop_chrome_shortcut_path();
// The user's desktop folder, resolved.
std::expected<std::string, settings::AppError> shell_folder_path();

// Absolute, resolved as far as the file system can; the unresolved rest appended as given.
std::string canonical_path(std::string_view path);
// An absolute local path with plain names: no NUL, no ':' stream name, no reserved name.
bool is_local_drive_path(std::string_view path);

// The desktop executable and the arguments that start it in `mode` for this data folder.
struct LauncherCommand {
  std::string executable;
  std::vector<std::string> args;
};
LauncherCommand launcher_command(const std::vector<std::string>& args);

// Icon work is refused to an elevated process (it would leave root-owned files on the
// user's desktop).
bool shortcut_process_elevated();

}  // namespace tarvel::browser
