// The binding of the desktop's Chrome icon to Tarvel: reading it and undoing it.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::browser {

// The one process-wide lock of the icon binding: reads, binds, unbinds and the pending
// retry hold it for their whole work, so they never interleave within the process. It is
// reentrant, and taken before the state lock, never while holding it.
std::recursive_mutex& chrome_shortcut_lock();

// `chrome-shortcut.json` in the data folder.
std::filesystem::path chrome_shortcut_record_path();

// The binding record as the page sees it, or nothing when the icon is not bound.
std::expected<std::optional<json::Value>, settings::AppError> read_chrome_shortcut_binding();

// Restores the user's own Chrome icon; the value is {"detail": text} for the page, at once
// when there is no record.
std::expected<json::Value, settings::AppError> unbind_chrome_shortcut();

}  // namespace tarvel::browser
