// The desktop session's own sign-in entry, where the system keeps one apart from the Run
// value: on Linux the XDG autostart entry $XDG_CONFIG_HOME/autostart/tarvel.desktop.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::platform {

using settings::AppError;

// Writes the entry that starts `argv` at sign-in.
std::expected<void, AppError> write_autostart_entry(const std::vector<std::string>& argv);
// Removes it; a missing one is fine.
std::expected<void, AppError> remove_autostart_entry();
// Whether the entry is there and switched on: true, false (also for a missing or empty entry)
// or null for one that cannot be read; none where the Run value alone decides.
std::optional<json::Value> autostart_entry_enabled();

}  // namespace tarvel::platform
