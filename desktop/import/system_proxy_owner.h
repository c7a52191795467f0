// Where the system proxy setting points and which local program serves it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace tarvel::imports {

struct ProxyServerEntry {
  std::string scheme;  // "http" or "socks"
  std::string host;    // without surrounding brackets
  std::uint16_t port = 0;
};

struct SystemProxyEndpoint {
  std::string host;
  std::uint16_t port = 0;
};

// The usable entry of a ProxyServer value ("https", "all", "http", then "socks").
std::optional<ProxyServerEntry> parse_proxy_server_value(std::string_view text);
// The HTTP endpoint of an enabled setting, from the {enabled, server, pac} reading.
std::optional<SystemProxyEndpoint> read_windows_proxy_settings(const std::optional<json::Value>& reading);
// "localhost" in any case, 127.0.0.0/8, ::1 or an IPv4-mapped 127 address; no lookup.
bool is_loopback_host(std::string_view host);
// The executable's file name, empty when it cannot be learnt.
std::string process_image_name(std::uint32_t pid);
// The product name of a known proxy program's executable, empty when none matches.
std::string proxy_software_display_name(std::string_view executable);

}  // namespace tarvel::imports
