// Switching to the staged release, or back to the previous one, through the update worker.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/settings/app_error.h"

namespace tarvel::updater {

inline constexpr std::string_view kNoReleaseToSwitch = "没有可切换的发行版本。";

// Checks the staged release (the previous one for a rollback), writes the update job and
// starts the update worker, which takes over once this process has ended.
std::expected<void, settings::AppError> launch_update_worker(bool rollback, const std::optional<std::string>& version);

}  // namespace tarvel::updater
