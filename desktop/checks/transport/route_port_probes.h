// Small probes that test a route from outside the proxy core, through its local listener
// on 127.0.0.1: the connectivity probe's empty 204 answer, the exit address an IP-echo
// service sees, and the core's delay test with its second probe URL as the fallback.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/checks/transport/probe_error.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::checks {

inline constexpr std::string_view kExitProbeFailed = "出口检测失败。请确认节点可用，并检查当前网络和代理链。";

// The status of HEAD /generate_204 at the second probe URL's host; the caller judges it.
std::expected<std::uint16_t, ProbeError> probe_generate_204(std::uint16_t port, double timeout_seconds);

// The canonical exit address an echo service answers through 127.0.0.1:port. A request
// that fails on the way (time-out, connection, tunnel or TLS) is an I/O failure; a bad port
// or an answer without a usable address is refused. Both carry the one text for the user.
std::expected<std::string, settings::AppError> fetch_public_ip_via_proxy(std::uint16_t port, const std::string& host,
                                                                        double timeout_seconds);

std::string default_probe_url();

std::expected<std::uint64_t, settings::AppError> route_delay(const settings::ControllerEndpoint& controller,
                                                             std::string_view name, std::string_view url);

// The delay against the first probe URL, else the second; none when both fail.
std::optional<std::uint64_t> route_delay_with_fallback(const settings::ControllerEndpoint& controller,
                                                       std::string_view name);

}  // namespace tarvel::checks
