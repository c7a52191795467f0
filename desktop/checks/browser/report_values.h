// Address values as the check page posts them, cleaned before they reach a leak report.
#pragma once

#include <string>
#include <vector>

#include "common/json/value.h"

namespace tarvel::checks {

// The value's text (absent: "None") without surrounding Unicode white space, read as one
// IPv4, else IPv6 address, in standard form; "" when it is no address, or is IPv4 while
// only IPv6 is allowed.
std::string canonical_ip_text(const json::Value* value, bool v6_only);

// The public, non-multicast addresses of a list, untrimmed texts read whole, in standard
// form, each once at its first place; [] for anything but a list.
std::vector<std::string> unique_public_ips(const json::Value* value);

// The page's posted report reduced to its bounded claims, members in the order
// ips, ipv6, dns_ips, dnscheck_ips, webrtc; unknown members and kinds are dropped.
json::Value evaluate_webrtc_and_ipv6(const json::Value& report);

}  // namespace tarvel::checks
