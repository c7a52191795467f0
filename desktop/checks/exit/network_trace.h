// The local half of the network trace: the default adapter, the TUN adapters, the proxy
// variables, the system proxy setting and who owns its port, and where traffic through
// that proxy really leaves.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/sys/adapters.h"
#include "desktop/settings/app_error.h"

namespace tarvel::checks {

inline constexpr std::string_view kOwnTunAdapter = "TarvelTun";
inline constexpr std::string_view kPrivacyReason = "隐私保护已开启，未探测直连出口";
inline constexpr std::string_view kSocksExitUnchecked = "SOCKS 代理暂不检测出口";
inline constexpr std::string_view kSmartRoutingExit = "出口由目标匹配的分流规则决定";
#ifdef _WIN32
inline constexpr std::string_view kProxySettingUnreadable = "无法读取 Windows 代理设置";
#else
inline constexpr std::string_view kProxySettingUnreadable = "无法读取系统代理设置";
#endif

struct ExitCheckInputs {
  std::map<std::uint16_t, std::string> listeners;  // own local port -> display name
  std::function<std::expected<std::vector<std::string>, settings::AppError>()> tun_adapters;
  std::optional<std::uint16_t> smart_port;  // present exactly when smart routing is on
  bool core_alive = false;
};

// The trace report; never fails, every failed query is written into it.
json::Value run_exit_check(const ExitCheckInputs& inputs);

// The trace's `system_routes`: the routes in use, each {destination ("address/length"),
// gateway (empty for an on-link route), interface, metric}, default routes first.
json::Array system_routes_of(std::vector<sys::RouteRow> rows);

}  // namespace tarvel::checks
