// Addresses of the outside services the programs reach, from the build values. Test builds
// (tarvel/test_hooks.h) may point them, and the trust of the TLS clients, at loopback helpers
// through the JSON file named by TARVEL_TEST_ENDPOINTS; a build without the hooks holds no
// reader of it. Every program reads the same file, each the members it uses.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "tarvel/test_hooks.h"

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
  // The hosts of the services the checks ask, by service name (variations, echo_v4_a,
  // echo_v4_b, echo_v6_a, echo_v6_b, cdn_trace, geo_a, geo_b, split_cn, split_us,
  // split_google, fingerprint, purity, fraud_score, chatgpt, anthropic, antigravity, ipqs,
  // dns_leak, ip_leak, ip_leak_v4, echo_v6_c, dns_check, dns_check_watch).
  std::map<std::string, std::string, std::less<>> check_hosts;
  // Display labels of check services in reports, by service name (dns_leak, dns_check).
  std::map<std::string, std::string, std::less<>> check_labels;
  // The port the checks dial for HTTPS, directly and in CONNECT; 443 outside test builds.
  std::uint16_t https_port = 443;
  // A PEM file of roots the TLS clients trust instead of the system's; empty for the system's.
  std::string tls_ca_file;
};

// Read once per process. In the test file, members that are missing or of the wrong kind
// keep the built-in values.
const OutsideEndpoints& outside_endpoints();

// The host of one check service; empty for a name that is not one.
std::string check_host(std::string_view service);

// The display label of one check service; empty for a name that is not one.
std::string check_label(std::string_view service);

#if TARVEL_TEST_HOOKS
// A text member of the test file, read afresh on each call; none when there is no file or
// no such member.
std::optional<std::string> test_endpoint_text(std::string_view member);

// Any member of the test file as it stands, read afresh on each call.
std::optional<json::Value> test_endpoint_value(std::string_view member);

// A number member of the test file, read afresh on each call; none as for a text.
std::optional<double> test_endpoint_number(std::string_view member);

// The same for a list of texts; none also when any item is not a text.
std::optional<std::vector<std::string>> test_endpoint_texts(std::string_view member);
#else
// Without the hooks there is no test file: every member is none, and the callers' overrides
// fold away with it.
inline std::optional<std::string> test_endpoint_text(std::string_view) { return std::nullopt; }
inline std::optional<json::Value> test_endpoint_value(std::string_view) { return std::nullopt; }
inline std::optional<double> test_endpoint_number(std::string_view) { return std::nullopt; }
inline std::optional<std::vector<std::string>> test_endpoint_texts(std::string_view) { return std::nullopt; }
#endif

}  // namespace tarvel::sys
