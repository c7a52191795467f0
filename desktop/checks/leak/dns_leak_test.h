// The client of the DNS leak test service: a fresh test id with its ten test names, and the
// resolvers the service saw looking those names up.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/checks/transport/check_transport.h"

namespace tarvel::checks {

class LeakCheckEnv;

// {id, hosts: ["t1.<id>.<service host>", ... "t10...."]}.
std::expected<json::Value, ProbeError> default_start_dns_leak_test(const std::optional<ProxyEndpoint>& proxy);

// [{ip, country, asn, org}] of the answer's elements of type "dns", in order.
std::expected<json::Array, ProbeError> default_fetch_dns_leak_results(const std::optional<ProxyEndpoint>& proxy,
                                                                      const std::string& test_id);

// Up to three fetches with the pauses 0, 0.5 and 1.5 s (one without a pause when
// `one_attempt`), through `env`.
std::expected<json::Array, ProbeError> fetch_dns_leak_results_with_retry(const std::string& test_id,
                                                                         const std::optional<ProxyEndpoint>& proxy,
                                                                         const std::shared_ptr<LeakCheckEnv>& env,
                                                                         bool one_attempt);

}  // namespace tarvel::checks
