// The commit step and its two wrappers for actions: the one way an edited settings
// document becomes the application's settings, and the way such a change reaches a
// running core (in place when its configuration stays the same, else by a restart that
// falls back to the previous configuration).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/api/state/commit_step.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

inline constexpr std::string_view kKeepOneRoute = "运行中至少需要保留一条链路，请先停止再修改。";
inline constexpr std::string_view kElevationNeeded = "应用接管已保存，需要以管理员身份重新启动后生效。";
inline constexpr std::string_view kRestartedSuffix = "，内核已重新启动；正在使用的应用可能需要重连。";
inline constexpr std::string_view kRestoredPrefix = "新配置未能生效，已恢复原配置：";
inline constexpr std::string_view kNeitherStarted = "新配置启动失败，原配置也未能重新启动，请检查网络后手动启动。";

class SettingsCommit final : public CommitStep {
 public:
  explicit SettingsCommit(std::weak_ptr<DesktopApi> api) : api_(std::move(api)) {}
  std::expected<void, settings::AppError> commit_settings(json::Value document, bool routes_changed,
                                                          bool backup) override;
  std::expected<json::Value, settings::AppError> commit_from_action(json::Value document, std::string_view status,
                                                                    bool start) override;
  std::expected<std::optional<json::Value>, settings::AppError> verify_route_groups(json::Value document,
                                                                                    std::string_view status) override;

 private:
  std::shared_ptr<DesktopApi> api() const;
  std::weak_ptr<DesktopApi> api_;
};

// The route-group check, then, when it handed the document back, the commit from an action.
std::expected<json::Value, settings::AppError> verify_and_commit(DesktopApi& api, json::Value document,
                                                                 std::string_view status);

// The ids of the built-in catalog's categories.
std::set<std::string> catalog_category_ids();

// The outlet the system-proxy route's traffic leaves by: "tarvel-N-pick/-entry/-exit".
std::string selected_exit_group(const json::Value& settings);

}  // namespace tarvel::api
