// A Chrome icon on this desktop is a freedesktop desktop entry: reading its start command
// and writing the entry the binding puts in its place.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/platform/desktop_entry_text.h"
#include "desktop/settings/app_error.h"

namespace tarvel::browser {

// An entry is a few kilobytes; a larger file under an entry's name is not read as one.
inline constexpr std::size_t kDesktopEntryLimit = 1 << 20;

// What the binding needs of an entry's `[Desktop Entry]` group; absent keys stay empty.
struct DesktopEntryStart {
  std::string program;            // the `Exec=` program, wrapper scripts resolved
  std::vector<std::string> args;  // the rest of `Exec=`, field codes dropped
  std::string working_dir;        // `Path=`
  bool has_icon = false;          // the entry has an `Icon=` of its own
};

// Splits an `Exec=` value (string escapes already undone or not: both are handled here) by
// the desktop entry quoting rules, with field codes dropped and "%%" read as "%".
std::expected<std::vector<std::string>, settings::AppError> parse_shortcut_arguments(std::string_view text);

// The known wrapper scripts, mapped to the program they start, so the Chrome check and the
// process search see the real program; any other path is returned unchanged.
std::string resolve_chrome_wrapper(std::string_view program);

using platform::desktop_exec_value;

// The keys of an entry's `[Desktop Entry]` group (locale suffixes kept in the key), each
// with its first value, trimmed, string escapes not undone.
std::map<std::string, std::string> desktop_entry_keys(std::string_view text);

// Reads the start command of an entry; refuses one that starts through an elevation tool.
std::expected<DesktopEntryStart, settings::AppError> read_desktop_entry_start(std::string_view text);

// The original entry with every line kept except `Exec=` and `Path=` of its main group,
// which are replaced (and added when missing); `Icon=` is added only when `icon` is given.
std::string rebind_desktop_entry(std::string_view original, std::string_view exec_value, std::string_view path,
                                 const std::optional<std::string>& icon);

// The icon theme's name for the browser a program is: "chromium" for Chromium, else
// "google-chrome".
std::string browser_icon_name(std::string_view program);

// A new entry for a chosen program.
std::string new_chrome_desktop_entry(std::string_view exec_value, std::string_view path, std::string_view icon);

}  // namespace tarvel::browser
