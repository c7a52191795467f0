// The scheduler's "claude-guard-usage" job: records once per stretch of inactivity that a
// Claude client is connected while the system guard is not active.
#pragma once

#include <expected>

#include "desktop/api/state/desktop_api.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

// Never fails; `reported` is the job's own flag.
std::expected<void, settings::AppError> check_claude_connection_job(DesktopApi& api, bool& reported);

}  // namespace tarvel::api
