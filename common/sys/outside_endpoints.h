// Addresses of the outside services the programs reach, from the build values. Test builds
// may point them, and the trust of the TLS clients, at loopback helpers through the JSON
// file named by TARVEL_TEST_ENDPOINTS; release builds never read it. Every program reads
// the same file, each the members it uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::sys {

struct OutsideEndpoints {
  // A public HTTP endpoint answering 204: the latency target and the default URL of a
  // delay test through the core.
  std::string delay_target;
  // Host names (a port may follow after ":") asked over HTTPS for the caller's address.
  std::vector<std::string> ip_echo_hosts;
  // The two HTTPS connectivity probes (answering 204 at /generate_204) a delay test
  // through a core may name.
  std::vector<std::string> probe_urls;
  // A PEM file of roots the TLS clients trust instead of the system's; empty for the system's.
  std::string tls_ca_file;
};

// Read once per process. In the test file, members that are missing or of the wrong kind
// keep the built-in values.
const OutsideEndpoints& outside_endpoints();

// A text member of the test file, read afresh on each call; none when there is no file,
// no such member or no test hooks.
std::optional<std::string> test_endpoint_text(std::string_view member);

}  // namespace tarvel::sys
