// Outside services the probe reaches: the latency target and the IP-echo hosts. Test
// builds may point them, and the trust of the probe's TLS client, at loopback helpers.
#pragma once

#include <string>
#include <vector>

namespace probe {

// The latency target used when init names none.
std::string delay_target();
// Host names (a port may follow after ":") asked over HTTPS for the caller's address.
std::vector<std::string> ip_echo_hosts();
// A PEM file of roots the TLS client trusts instead of the system's; empty for the system's.
std::string tlsTrustFile();

}  // namespace probe
