// The IPv4 addresses of this machine's interfaces, and the one it would send from.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::sys {

// Interface name -> its IPv4 addresses in dotted decimal, in the system's order.
std::map<std::string, std::vector<std::string>> interface_ipv4_addresses();

// The local address the system would send from toward `address` (a UDP socket is
// connected, which sends nothing); none when there is no route or on any failure.
std::optional<std::string> local_ipv4_toward(const std::string& address, std::uint16_t port);

}  // namespace tarvel::sys
