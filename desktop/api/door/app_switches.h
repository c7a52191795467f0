// The switches that act on the application as a whole: quit, restart, the elevated
// relaunch and the tray's two modes.
#pragma once

#include <expected>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

inline constexpr std::string_view kRestartUnsupported = "当前启动方式不支持重启，请完全退出后重新打开。";
#ifdef _WIN32
inline constexpr std::string_view kElevationDeclined =
    "请从 Program Files 中安装的 Tarvel 请求管理员权限，并在 Windows 中确认。";
#else
// Linux never relaunches the window as root (it would trust a data folder the user can
// write); the TUN service, which the top bar's TUN switch prepares, captures instead.
inline constexpr std::string_view kElevationDeclined =
    "Linux 版 Tarvel 不会以 root 身份重新打开；应用接管请打开顶栏的「TUN」开关。";
#endif
inline constexpr std::string_view kUnknownTrayMode = "未知托盘模式。";

std::expected<json::Value, settings::AppError> request_quit(DesktopApi& api);
std::expected<json::Value, settings::AppError> restart_app(DesktopApi& api, const json::Value& payload);
std::expected<json::Value, settings::AppError> elevate(DesktopApi& api, const json::Value& payload);
std::expected<json::Value, settings::AppError> set_tray_mode(DesktopApi& api, const json::Value& payload);
std::expected<json::Value, settings::AppError> apply_subscription_update(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
