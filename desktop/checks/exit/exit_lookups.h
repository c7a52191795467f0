// Which public address the world sees on a path (directly or through a local proxy port)
// and where it lies: fixed lists of outside services, asked in order, each answer believed
// only after the address and country checks, each failure moving on to the next service.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "desktop/checks/transport/check_transport.h"

namespace tarvel::checks {

inline constexpr std::string_view kTraceLabel = "Cloudflare";
inline constexpr std::string_view kGeoBLabel = "IPinfo";
// Geo-IP service A's label (a build value).
std::string_view geo_a_label();

struct CdnTrace {
  std::vector<std::pair<std::string, std::string>> entries;  // first appearance fixes the place
  std::int64_t elapsed_ms = 0;
  const std::string* find(std::string_view key) const;
};

// The lines of a trace body: the text before the first "=" is the key, nothing trimmed.
CdnTrace parse_cdn_trace(std::string_view body);

std::expected<CdnTrace, ProbeError> fetch_cdn_trace(CheckTransport& transport, const std::optional<ProxyEndpoint>& proxy);

// {ip, loc, colo, latency}; no public-address check.
std::expected<json::Value, ProbeError> lookup_exit_geo(CheckTransport& transport,
                                                       const std::optional<ProxyEndpoint>& proxy);
// lookup_exit_geo through the current transport; its failure as the reported text.
std::expected<json::Value, std::string> lookup_exit_geo_default(const std::optional<ProxyEndpoint>& proxy);

// {ip, exit_country, exit_ip_source, exit_country_source, errors}; never fails.
json::Value lookup_exit_ip(CheckTransport& transport, const std::optional<ProxyEndpoint>& proxy);

// The country the Chrome variations service reports, asked again once after a time-out,
// a reset or a refused connection.
std::expected<std::string, ProbeError> query_chrome_country(CheckTransport& transport,
                                                            const std::optional<ProxyEndpoint>& proxy);

// {country_code, location, operator} of a public address as geo-IP service A sees it
// through the proxy, or {}; sends nothing without a proxy or for a non-public address.
json::Value lookup_ip_location(const std::optional<ProxyEndpoint>& proxy, const std::string& address);

}  // namespace tarvel::checks
