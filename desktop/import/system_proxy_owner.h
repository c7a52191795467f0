// Who serves the system proxy: the endpoint the proxy setting points at, whether that is
// this application or another local program, and which program and product it is.
// Everything here only reads; every failure reads as "nothing found".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

struct ProxyServerEntry {
  std::string scheme;  // "http" or "socks"
  std::string host;    // without enclosing brackets
  std::uint16_t port = 0;

  friend bool operator==(const ProxyServerEntry&, const ProxyServerEntry&) = default;
};

struct SystemProxyEndpoint {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const SystemProxyEndpoint&, const SystemProxyEndpoint&) = default;
};

struct KnownProxyProduct {
  std::string_view key;  // lower case, looked for anywhere in the executable's name
  std::string_view name;
};

// The first row whose key occurs wins, so longer keys stand before the keys they contain.
inline constexpr std::array<KnownProxyProduct, 17> KnownProxyProducts{{
    {"verge-mihomo", "Clash Verge"},
    {"clash-verge", "Clash Verge"},
    {"clash-meta", "Clash Meta"},
    {"clash for windows", "Clash for Windows"},
    {"mihomo", "Mihomo"},
    {"clash", "Clash"},
    {"v2rayn", "v2rayN"},
    {"xray", "Xray"},
    {"v2ray", "V2Ray"},
    {"nekoray", "NekoRay"},
    {"nekobox", "NekoBox"},
    {"sing-box", "sing-box"},
    {"hiddify", "Hiddify"},
    {"shadowsocks", "Shadowsocks"},
    {"karing", "Karing"},
    {"flclash", "FlClash"},
    {"tarvel", "Tarvel"},
}};

// The entry a Windows ProxyServer value names: https, then the plain entry, then http, then socks.
std::optional<ProxyServerEntry> parse_proxy_server_value(std::string_view text);

// One reading of the system proxy setting: {"enabled", "server", "pac"}, or its failure.
using ProxySettingsReading = std::function<std::expected<json::Value, settings::AppError>()>;

// The HTTP endpoint of the enabled system proxy; none when off, unreadable or SOCKS only.
std::optional<SystemProxyEndpoint> read_windows_proxy_settings(const ProxySettingsReading& read);

// "localhost", 127.0.0.0/8, ::1 and ::ffff:127.x.y.z, without any name lookup.
bool is_loopback_host(std::string_view host);

// The executable's file name, else the name the process table shows; empty when neither.
std::string process_image_name(std::uint32_t pid);
// The name the process table keeps for the process; none when it cannot be read.
std::optional<std::string> process_snapshot_name(std::uint32_t pid);

// The product name of an executable name, or empty text.
std::string proxy_software_display_name(std::string_view name);

// {"tarvel": true, "port"} when the own running core serves the system proxy, else
// {"tarvel": false, "pid", "port", "process", "client"} of the program listening on its
// port; none when the proxy is off, remote or nobody listens.
std::optional<json::Value> find_system_proxy_owner(const ProxySettingsReading& read, bool core_running,
                                                   const json::Value& settings);

}  // namespace tarvel::imports
