// The fingerprint page's tables (address, location, usage type, TCP/IP fingerprint) read
// by their section headings and row labels, with verdicts on the OS guess, the usage and
// the link. A page whose structure changed gives empty facts and "unknown" items.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"

namespace tarvel::checks {

// The maximal runs of ASCII letters and digits, lower-cased; everything else separates.
std::vector<std::string> word_tokens(std::string_view text);

// An unsigned 32-bit decimal: one optional "+", then digits only.
bool read_u32_decimal(std::string_view text, std::uint32_t& out);

// The wall clock as Unix seconds with the fraction; 0 before 1970.
json::Value unix_seconds_now();

// {checked_at, source, ip, country, region, city, timezone, isp, organization, network,
// usage_type, tcp: {os, mtu, link_type, distance, ja4t}, verdict, items: [tcp_os, usage,
// link], summary}. Never fails.
json::Value parse_fingerprint_page(std::string_view page);

}  // namespace tarvel::checks
