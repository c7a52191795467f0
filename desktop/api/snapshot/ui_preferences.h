// The page's preferences at start: the stored ones, overlaid by ui-preferences.json when
// that file belongs to the same configuration.
#pragma once

#include <cstddef>
#include <filesystem>

#include "common/json/value.h"

namespace tarvel::api {

// A few members; a larger file is no preferences file and counts as none.
inline constexpr std::size_t kUiPreferencesFileLimit = 1024 * 1024;

// {"theme": "system", "sidebar_width": null} overlaid with the valid members of the
// document's `ui_preferences`, then of the file when its `configuration_id` matches the
// stored one (equal, or both absent). An unreadable or invalid file counts as none.
json::Object load_ui_preferences(const json::Value& settings, const std::filesystem::path& file);

}  // namespace tarvel::api
