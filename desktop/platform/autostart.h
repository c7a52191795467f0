// The user's sign-in start: the per-user Run value "Tarvel", and the StartupApproved entry
// through which the user may have disabled it without removing it.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "desktop/platform/registry_store.h"

namespace tarvel::platform {

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupApprovedKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
inline constexpr std::string_view kAutostartValueName = "Tarvel";
inline constexpr std::size_t kAutostartCommandLimit = 260;  // UTF-16 units

// Enabling writes "<exe> --autostart --home <data folder>" and clears a disabled
// StartupApproved entry; disabling removes the Run value (a missing one is fine).
std::expected<void, AppError> set_autostart(const RegistryStore& registry, bool enabled);
// True when the user disabled the entry (first byte 3 or 7).
std::expected<bool, AppError> autostart_approved(const RegistryStore& registry);
// Deletes the value "Tarvel" of the current user's `key`: a missing value counts as deleted, a
// missing key is not_found.
std::expected<void, AppError> remove_autostart_value(const RegistryStore& registry, std::string_view key);
AppError autostart_choice_error();
// The payload's boolean `enabled`, else the choice error.
std::expected<bool, AppError> autostart_choice(const json::Value& payload);

}  // namespace tarvel::platform
