// The two settings flags of the Chrome icon binding and the retry of a pending automatic
// binding, as the application's actions and its watchdog use them.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/profile_actions.h"

namespace tarvel::browser {

inline constexpr std::string_view kShortcutPendingKey = "chrome_shortcut_pending";
inline constexpr std::string_view kShortcutOptOutKey = "chrome_shortcut_opt_out";

// The document with the flag set to `value`, or nothing when it already reads so. A flag
// holding no boolean counts as false. True is set in place or appended; false removes a
// true flag, or with `store_false` sets it in place.
std::optional<json::Value> with_shortcut_flag(const json::Value& settings, std::string_view key, bool value,
                                              bool store_false);

// `chrome_shortcut_pending` (never stored as false), committed when it changes.
std::expected<void, settings::AppError> set_chrome_shortcut_pending(settings::ProfileHost& host, bool value);
// `chrome_shortcut_opt_out` (stored as true or false), committed when it changes.
std::expected<void, settings::AppError> set_chrome_shortcut_opt_out(settings::ProfileHost& host, bool value);

// What a refresh of the binding found: the summary the page shows as `chrome_shortcut`,
// and whether the icon endpoint is to run (a valid binding exists).
struct ShortcutRefresh {
  json::Value state;
  bool endpoint_wanted = false;
};

// Binds the first Chrome found for a pending request; the binding read back.
using ShortcutBinder = std::function<std::expected<json::Value, settings::AppError>(const std::string& source)>;

// Under the shortcut lock: an intact binding clears the pending flag; otherwise a forced
// or stored request stays pending until Chrome is found and `bind` succeeds. A record
// unreadable by its content is summarised as a changed binding; an I/O error is returned.
std::expected<ShortcutRefresh, settings::AppError> refresh_chrome_shortcut(settings::ProfileHost& host, bool force,
                                                                           const ShortcutBinder& bind);

// The refresh binding with `bind_chrome_shortcut`, its summary dropped.
std::expected<void, settings::AppError> retry_pending_chrome_shortcut(settings::ProfileHost& host, bool force);

}  // namespace tarvel::browser
