// The unelevated worker process that binds or unbinds the Chrome icon for an elevated caller.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "desktop/settings/app_error.h"

namespace tarvel::browser {

// `worker` is "bind" or "unbind"; the result goes into the reply file.
std::expected<void, settings::AppError> run_shortcut_worker_mode(const std::string& worker,
                                                                 const std::optional<std::string>& source,
                                                                 const std::optional<std::string>& reply);

}  // namespace tarvel::browser
