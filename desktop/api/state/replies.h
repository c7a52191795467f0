// The one reply form of every action and the failure record every room shares: how a
// result reaches the page, and what a failed action leaves in the log and the status line.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

using settings::AppError;
using TaskResult = std::expected<json::Value, settings::AppError>;

inline constexpr std::string_view kUnknownAction = "未知操作";
inline constexpr std::string_view kLaneBusy = "这项操作正在进行，请稍候。";
inline constexpr std::string_view kInternalError = "内部错误";

// The text of a fault caught by a barrier: the exception's own text, else kInternalError.
std::string panic_payload_text(const std::exception_ptr& payload);

json::Value ok_reply(json::Value value);
json::Value error_reply(std::string_view text);
json::Value failure_reply(std::string text);
// A query's frame: a value answers ok_reply, a refusal its complete error reply; other
// errors are passed on.
TaskResult framed_reply(const TaskResult& result);
// The error's text with the settings' secrets hidden.
std::string hidden_text(DesktopApi& api, const AppError& error);
// The log line of a failed action.
void log_action_failure(std::string_view name, const std::string& hidden);
// Records, hides the settings' secrets, logs, stores the status message, notifies.
json::Value record_action_failure(DesktopApi& api, std::string_view name, const AppError& error);

}  // namespace tarvel::api
