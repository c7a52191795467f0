// What outside geo-IP services say about an address: country, place, AS number and
// organisation, cached for the process, and the small value rules those answers need.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/value.h"
#include "common/text/ip_address.h"
#include "desktop/checks/exit/address_checks.h"
#include "desktop/checks/transport/check_transport.h"

namespace tarvel::checks {

// "AS" and the value's text when that text is all ASCII digits; else "".
std::string as_number_text(const json::Value* value);

// "AS<digits>" at the start, then the rest after blanks; no match gives ("", text).
std::pair<std::string, std::string> split_asn_org(std::string_view text);

// Asks the geo-IP services in order, without the cache. Without `ip`: the exit of the
// proxy (or of this machine) itself.
std::expected<std::optional<json::Value>, ProbeError> lookup_ip_details(const std::optional<ProxyEndpoint>& proxy,
                                                                        const std::optional<std::string>& ip);

// The same through the process-wide cache (128 entries, 300 s each).
std::expected<std::optional<json::Value>, ProbeError> cached_ip_details(const std::optional<ProxyEndpoint>& proxy,
                                                                        const std::optional<std::string>& ip);

// The cache's clock in seconds, by default the application clock; tests move it by hand.
void set_ip_details_clock(std::function<double()> clock);

}  // namespace tarvel::checks
