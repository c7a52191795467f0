// The long tasks the runner carries out itself: the small preparations before a
// neighbour's handler, the dialog lane, the subscription refresh and edit, the node and
// chain tests and the port owners. Each runs on the caller's thread to its end.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

using TaskResult = std::expected<json::Value, settings::AppError>;

inline constexpr std::string_view kNoteNotText = "备注必须为文本。";
inline constexpr std::string_view kPickCleanItems = "请先勾选要清除的项目。";
inline constexpr std::size_t kCleanLabelLength = 120;
inline constexpr std::string_view kNodeTemplateAsset = "Tarvel-nodes-template.yaml";

// The task's result when the runner carries `name` out itself, nothing for any other name.
std::optional<TaskResult> run_own_long_task(DesktopApi& api, std::string_view name, const json::Value& payload);

// Reloads the staged update state and announces the change.
void refresh_staged_update(DesktopApi& api);
// The one update check after start-up: it holds the lane "update" while it runs and keeps
// an available update as the start-up notice, unless automatic updates are switched off.
void check_update_at_start(DesktopApi& api);

// The clean-up request of the local Claude view: distinct non-empty text ids in order,
// and for each a label without control characters, at most 120 characters long.
struct CleanRequest {
  json::Array ids;
  json::Object labels;
};
std::expected<CleanRequest, settings::AppError> clean_up_request(const json::Value& payload);

// The dialog lane.
TaskResult pick_file_task(DesktopApi& api, std::string_view name);
TaskResult export_diagnostics_task(DesktopApi& api);
TaskResult export_template_task(DesktopApi& api, const json::Value& payload);
TaskResult download_template_task(DesktopApi& api);

// The subscription lane.
TaskResult refresh_subscription_task(DesktopApi& api, const json::Value& payload);
TaskResult edit_subscription_task(DesktopApi& api, const json::Value& payload);

// The node-test lane.
TaskResult test_node_task(DesktopApi& api, const json::Value& payload);
TaskResult test_chain_task(DesktopApi& api, const json::Value& payload);

// The owners of the ports the settings use, or of the one port asked for.
TaskResult ports_task(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
