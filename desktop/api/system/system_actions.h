// The quick actions with bodies of their own that act on the machine rather than only on
// the settings: the WebRTC policy fix and its undo, switching releases, giving up the
// Chrome icon binding, opening the data or log folder, and the sign-in start.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

#ifdef _WIN32
inline constexpr std::string_view kWebrtcFixFailed = "无法完成当前用户的 WebRTC 策略修复：";
inline constexpr std::string_view kWebrtcUndoFailed = "无法完成当前用户的 WebRTC 策略撤销：";
#else
// Linux keeps the policies in the machine's managed-policy files, which hold for every user.
inline constexpr std::string_view kWebrtcFixFailed = "无法完成本机所有用户的 WebRTC 策略修复：";
inline constexpr std::string_view kWebrtcUndoFailed = "无法完成本机所有用户的 WebRTC 策略撤销：";
#endif

// The action's result when the name is one of these actions, nothing otherwise.
std::optional<std::expected<json::Value, settings::AppError>> run_system_action(DesktopApi& api, std::string_view name,
                                                                                const json::Value& payload);

}  // namespace tarvel::api
