// The commit step behind action dispatch: the one way an edited settings document
// becomes the current one.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class CommitStep {
 public:
  virtual ~CommitStep() = default;
  virtual std::expected<void, settings::AppError> commit_settings(json::Value document, bool reset_route_health,
                                                                  bool backup) = 0;
  // Null, or a notice such as {"elevation_required": true}.
  virtual std::expected<json::Value, settings::AppError> commit_from_action(json::Value document,
                                                                            std::string_view status,
                                                                            bool force) = 0;
  // Nothing when done; else the document handed back for the caller to commit.
  virtual std::expected<std::optional<json::Value>, settings::AppError> verify_route_groups(
      json::Value document, std::string_view status) = 0;
};

}  // namespace tarvel::api
