// The signed manifest of the update channel: its validation, the check the page and the
// start-up ask for, and the description of the staged release.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/updater/update_service.h"

namespace tarvel::updater {

// The verified payload when the manifest is for this program and channel, not expired and,
// unless `skip_history`, newer than what is installed and what runs.
std::expected<json::Value, settings::AppError> validate_update_manifest(const json::Value& envelope, bool skip_history);
// {"configured", "available", ...} for the page; the saved manifest stands in when the
// feed cannot be reached.
std::expected<json::Value, settings::AppError> check_update();
json::Value build_update_info(const json::Value& payload, bool staged);
// The version of what is staged and still verifies, empty when nothing is.
std::string staged_update_version();

// The updater the update lane runs.
std::shared_ptr<UpdateService> real_update_service();

}  // namespace tarvel::updater
