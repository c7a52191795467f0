// The long tasks the runner carries out itself: the small preparations before a
// neighbour's handler, and the dialog, subscription, node-test and port-owner tasks handed
// to the rooms that own them. Each runs on the caller's thread to its end.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/api/state/replies.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

inline constexpr std::string_view kNoteNotText = "备注必须为文本。";
inline constexpr std::string_view kPickCleanItems = "请先勾选要清除的项目。";
inline constexpr std::size_t kCleanLabelLength = 120;

// The task's result when the runner carries `name` out itself, nothing for any other name.
std::optional<TaskResult> run_own_long_task(DesktopApi& api, std::string_view name, const json::Value& payload);

// The clean-up request of the local Claude view: distinct non-empty text ids in order,
// and for each a label without control characters, at most 120 characters long.
struct CleanRequest {
  json::Array ids;
  json::Object labels;
};
std::expected<CleanRequest, settings::AppError> clean_up_request(const json::Value& payload);

// The owners of the ports the settings use, or of the one port asked for.
TaskResult ports_task(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
