// The switches of the running routes: stop, the system-proxy route, the system proxy
// itself, the start-up start, and the routing settings the page edits. Each works on a
// private copy of the settings and publishes it only through the commit step; a failure
// after the core was touched puts back what this call changed.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

using Reply = std::expected<json::Value, settings::AppError>;

inline constexpr std::string_view kStoppedOpen = "链路已停止。应用绑定停止后可能恢复直连。";
inline constexpr std::string_view kStoppedGuarded = "链路已停止，绑定应用和指定代理的分流目标由后台服务阻断。";
inline constexpr std::string_view kNoSuchRoute = "链路不存在。";
inline constexpr std::string_view kSwitchBackFailed = "切换失败，内核未确认恢复原出口，请检查连接。";
inline constexpr std::string_view kCreateRouteFirst = "请先创建链路。";
inline constexpr std::string_view kTooManyRules = "请使用不超过 200 条分流规则。";
inline constexpr std::string_view kRulesChanged = "分流规则已变更，请重新打开分流页。";

Reply stop_routes(DesktopApi& api);
Reply switch_route(DesktopApi& api, const json::Value& payload);
// Carries an edited copy whose route members changed into the settings and, when a core
// runs, into the running core in place.
Reply switch_system_proxy_route(DesktopApi& api, json::Value next, std::string message);
Reply set_system_proxy(DesktopApi& api, bool enabled, bool from_tray);
Reply enable_routing_with_proxy(DesktopApi& api);
Reply start_routes(DesktopApi& api, const json::Value& payload);

Reply save_routing(DesktopApi& api, const json::Value& payload);
Reply system_proxy_route(DesktopApi& api, const json::Value& payload);
Reply system_proxy_action(DesktopApi& api, const json::Value& payload);
Reply set_proxy_access(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
