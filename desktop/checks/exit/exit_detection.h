// The public exit address of a route or a node under test, from its local proxy port: the
// IP-echo services of the expected address's family first, then the comparison pages.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::checks {

using FetchEchoViaPort = std::function<std::expected<std::string, settings::AppError>(
    std::uint16_t port, const std::string& host, double timeout_seconds)>;
using SplitExitsViaPort = std::function<std::expected<json::Value, std::string>(std::uint16_t port, const std::string& side)>;

// The found object, none when nothing was found, or the failure's text.
using ExitDetection = std::expected<std::optional<json::Value>, std::string>;

// `hint` is the expected exit (empty for none): it picks the echo family, and with an IPv4
// hint the pages must show an IPv4 address.
ExitDetection detect_route_exit_ip(const FetchEchoViaPort& fetch, const SplitExitsViaPort& split, std::uint16_t port,
                                   const std::string& hint);
ExitDetection detect_node_exit_ip(std::uint16_t port, const std::string& hint, bool allow_fallback);

}  // namespace tarvel::checks
