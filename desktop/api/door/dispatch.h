// The one door of every user action: the entry sorts a name into the immediate queries,
// the long tasks and the quick actions, admits it by its lane or the operation slot,
// answers in one reply form and reports each failure once.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/api/state/action_dispatch.h"
#include "desktop/api/state/commit_step.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/replies.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

// Never fails: every refusal, error and panic ends as {"ok": false, "error": T}.
json::Value dispatch_action(DesktopApi& api, std::string_view name, json::Value payload);
std::expected<json::Value, AppError> run_query_action(DesktopApi& api, std::string_view name,
                                                      const json::Value& payload);
std::expected<json::Value, AppError> run_long_task(DesktopApi& api, std::string_view name, const json::Value& payload);
std::expected<json::Value, AppError> run_quick_action(DesktopApi& api, std::string_view name,
                                                      const json::Value& payload);

// Dispatch as the state object and the settings' actions use it, over a commit step.
class ActionDispatcher final : public ActionDispatch {
 public:
  // `on_status` is told of each status message (the test program records them).
  ActionDispatcher(std::weak_ptr<DesktopApi> api, std::shared_ptr<CommitStep> commit,
                   std::function<void(const std::string&)> on_status = {})
      : api_(std::move(api)), commit_(std::move(commit)), on_status_(std::move(on_status)) {}
  std::expected<settings::OperationGuard, AppError> begin_operation(std::string_view action) override;
  void end_operation(settings::OperationGuard guard) override;
  std::expected<json::Value, AppError> commit_from_action(json::Value document, std::string_view label,
                                                          bool start) override;
  std::expected<void, AppError> commit_settings(json::Value document, bool reset_route_health, bool backup) override;
  std::expected<std::optional<json::Value>, AppError> verify_route_groups(json::Value document,
                                                                          std::string_view status) override;
  void set_status_message(std::string text) override;
  json::Value run_action(std::string_view name, json::Value payload) override;

 private:
  std::shared_ptr<DesktopApi> api() const;
  std::weak_ptr<DesktopApi> api_;
  std::shared_ptr<CommitStep> commit_;
  std::function<void(const std::string&)> on_status_;
};

}  // namespace tarvel::api
