// The unelevated worker process that binds or unbinds the Chrome icon for an elevated caller.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::browser {

// The elevated side: starts the worker as the desktop user and waits up to 15 s for its
// reply in that user's own runtime folder. `command` is "bind" or "unbind".
std::expected<json::Value, settings::AppError> run_shortcut_job_in_worker(const std::string& command,
                                                                          const std::optional<std::string>& source);

// `worker` is "bind" or "unbind"; the result goes into the reply file.
std::expected<void, settings::AppError> run_shortcut_worker_mode(const std::string& worker,
                                                                 const std::optional<std::string>& source,
                                                                 const std::optional<std::string>& reply);

// Only a plain name after the worker's pattern is ever opened.
bool is_shortcut_reply_name(std::string_view name);

// The reply text's meaning for the elevated side: nothing while it is incomplete.
std::optional<std::expected<json::Value, settings::AppError>> read_shortcut_reply(std::string_view bytes);

}  // namespace tarvel::browser
