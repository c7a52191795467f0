// A subscribe, refresh or edit of one subscription applied to a copy of the settings: the
// address check of an edit, the merge of the download's nodes, the name and the usage
// figures. The caller commits the copy; on failure nothing of it is kept.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

// `download` holds `nodes` (provider name -> node), `skipped`, `usage` and `provider_info`.
// With an edit id, the record of that id (compared as JSON values) takes the address first.
std::expected<json::Value, settings::AppError> apply_subscription_change(const json::Value& settings,
                                                                         std::string_view url, std::string_view name,
                                                                         const json::Value& download,
                                                                         const std::optional<json::Value>& edit_id);

}  // namespace tarvel::imports
