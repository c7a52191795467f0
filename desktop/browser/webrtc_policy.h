// The browsers' WebRTC policy values of the current user: written where missing, or taken
// back where this program wrote them.
#pragma once

#include <expected>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::browser {

// The page's value (`browsers`, `removed_keys`, `policy`, `detail`), or {"cancelled": true,
// "detail": text} when the user declined the administrator prompt.
std::expected<json::Value, settings::AppError> apply_webrtc_policy(bool undo);

}  // namespace tarvel::browser
