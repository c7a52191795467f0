// What a stored node keeps of the application's own state when a subscription brings a
// fresh copy of it, and the small helpers the merge shares with the imports.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

// The `_tarvel` state of a node whose content changed: everything but the exit
// measurements, which measured the old content; known members first, in their written
// order. invalid_json ("invalid type: ..., expected struct NodeMeta") for a non-object.
std::expected<json::Value, settings::AppError> carry_over_node_state(const json::Value& value);

// A copy of the object without the members under the keys (compared byte for byte).
json::Object object_without_keys(const json::Object& object, std::initializer_list<std::string_view> keys);
json::Object object_without_keys(const json::Object& object, const std::vector<std::string>& keys);

// The local time now as "2025-01-31T09:05:00+08:00" ("+00:00" in UTC).
std::string now_timestamp_text();

}  // namespace tarvel::imports
