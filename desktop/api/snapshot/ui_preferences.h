// The page's preferences at start: the stored ones, overlaid by ui-preferences.json when
// that file belongs to the same configuration; and the page's saving of them.
#pragma once

#include <cstddef>
#include <filesystem>

#include "common/json/value.h"
#include "desktop/api/state/replies.h"

namespace tarvel::api {

class DesktopApi;

// A few members; a larger file is no preferences file and counts as none.
inline constexpr std::size_t kUiPreferencesFileLimit = 1024 * 1024;
inline constexpr std::string_view kUiPreferencesUnsaved = "界面偏好未能保存。";

// {"theme": "system", "sidebar_width": null} overlaid with the valid members of the
// document's `ui_preferences`, then of the file when its `configuration_id` matches the
// stored one (equal, or both absent). An unreadable or invalid file counts as none.
json::Object load_ui_preferences(const json::Value& settings, const std::filesystem::path& file);

// Takes the page's theme, guide and sidebar changes into the live preferences and writes
// them to ui-preferences.json; a change that changes nothing writes nothing.
TaskResult save_ui_preferences(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
