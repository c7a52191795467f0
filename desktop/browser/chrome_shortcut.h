// The binding of the desktop's Chrome icon to Tarvel: reading it and undoing it.
#pragma once

#include <expected>
#include <optional>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::browser {

// The binding record as the page sees it, or nothing when the icon is not bound.
std::expected<std::optional<json::Value>, settings::AppError> read_chrome_shortcut_binding();

// Restores the user's own Chrome icon; the value is {"detail": text} for the page.
std::expected<json::Value, settings::AppError> unbind_chrome_shortcut();

}  // namespace tarvel::browser
