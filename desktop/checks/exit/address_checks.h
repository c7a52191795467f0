// Whether an address an outside service reported is public, and the two checks every
// answer of an IP-echo, geo-IP or trace service passes before a check believes it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "common/text/ip_address.h"
#include "desktop/checks/transport/probe_error.h"

namespace tarvel::checks {

// The whole text as one address: no blanks, brackets, zone or port; IPv4 parts without
// leading zeros; a complete IPv4 address followed by more text is refused.
std::optional<text::IpAddress> read_ip_text(std::string_view text);

// A JSON answer's `ip` value: a string as address text, or a non-negative integer as the
// address of that value (IPv4 below 2^32, else IPv6).
std::optional<text::IpAddress> read_ip_value(const json::Value& value);

// Dotted IPv4, or RFC 5952 IPv6 (dotted tail only for IPv4-mapped addresses).
std::string canonical_ip_text(const text::IpAddress& address);

// Public by the special-purpose tables; IPv4-mapped IPv6 addresses never are, and
// multicast is public here (the answer check refuses it separately).
bool is_global_ip(const text::IpAddress& address);

// The canonical text of a public, non-multicast address; else "未返回有效公网 IP".
std::expected<std::string, ProbeError> check_public_ip_value(std::string_view text);

// The upper-cased code when it is an assigned country code or XK; else "未返回有效地区码".
std::expected<std::string, ProbeError> check_country_code_value(std::optional<std::string_view> text);

}  // namespace tarvel::checks
