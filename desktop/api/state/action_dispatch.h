// What the state object and the handlers use of action dispatch: the operation slot and
// the commit from an action (the settings folder's part), the commit step itself, the
// route-group check and the status message. Dispatch implements it; tests and the test
// program install stand-ins.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::api {

using settings::AppError;

class ActionDispatch : public settings::ActionDispatch {
 public:
  // Normalises, saves and applies the document, raises the configuration revision and,
  // with `reset_route_health`, the route generation; announces the change.
  virtual std::expected<void, AppError> commit_settings(json::Value document, bool reset_route_health,
                                                        bool backup) = 0;
  // Nothing when the change is done (committed, or applied to the running core in
  // place); otherwise the document handed back for the caller to commit.
  virtual std::expected<std::optional<json::Value>, AppError> verify_route_groups(json::Value document,
                                                                                  std::string_view status) = 0;
  virtual void set_status_message(std::string text) = 0;
  // The action through the whole door (admission, reply form, failure record); the rooms'
  // own way back to an action of another room.
  virtual json::Value run_action(std::string_view name, json::Value payload) = 0;
};

}  // namespace tarvel::api
