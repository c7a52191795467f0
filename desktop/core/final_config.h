// Completes the probe's configuration into the one a child core runs: rule-set files in
// the run folder, local proxy-server names pinned to their addresses, the system-proxy
// route's outlet first, the ordinary node as a file provider, and the controller.
#pragma once

#include <expected>

#include "common/json/value.h"
#include "common/text/ip_address.h"
#include "desktop/settings/app_error.h"

namespace tarvel::core {

using settings::AppError;

class CoreEngine;

// Changes `config` in place; the engine gives the run folder and the controller endpoint.
std::expected<void, AppError> build_core_config(CoreEngine& engine, const json::Value& settings, json::Value& config);

// Local proxy-server names (no dot, or .lan, .local, .home.arpa) of proxies without a
// dialer, each mapped to its first usable address (IPv4 first, then IPv6, in numeric
// order; no unspecified or fake-IP address).
json::Value resolve_local_hosts(const json::Array& proxies);

struct FakeIpRanges {
  text::IpPrefix v4;  // 198.18.0.0/15
  text::IpPrefix v6;  // fc00::/18
  bool contains(const text::IpAddress& address) const;
};
const FakeIpRanges& fake_ip_ranges();

}  // namespace tarvel::core
