// The release feed as the update lane asks it: the check for a newer release and the
// reading of what is staged afterwards.
#pragma once

#include <expected>
#include <optional>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::updater {

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // {"available", "version", ...} of the verified feed.
  virtual std::expected<json::Value, settings::AppError> check_update() = 0;
  // The staged release's description read again, nothing when none is staged.
  virtual std::optional<json::Value> refresh_staged_update() = 0;
  // Builds and records the release of the last verified manifest; the page's payload may
  // name the version it showed.
  virtual std::expected<json::Value, settings::AppError> stage_update(const json::Value& payload) = 0;
};

}  // namespace tarvel::updater
