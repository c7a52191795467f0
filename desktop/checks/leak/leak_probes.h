// The application's own lookups that complete a browser check's findings, run in parallel
// through the route, and the leak report built from them.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/checks/leak/background_job.h"
#include "desktop/checks/transport/check_transport.h"

namespace tarvel::checks {

using DetailsResult = std::expected<std::optional<json::Value>, ProbeError>;

// Started when a check cycle begins, before the page reports.
struct EarlyLookups {
  BackgroundJob<DetailsResult> expected_details;
  BackgroundJob<std::string> ipv6_prefetch;
  BackgroundJob<DetailsResult> prefetched_details;
  BackgroundJob<std::expected<json::Value, ProbeError>> dns_test;
  std::optional<BackgroundJob<DetailsResult>> real_network;
};

struct LeakProbeInputs {
  // The records already held for exactly this DNS test id.
  std::optional<json::Array> cached_records;
  std::shared_ptr<const EarlyLookups> early_lookups;
  bool look_up_real_network = false;
  bool probe_route_ipv6 = false;
};

// At most 12 candidate addresses are looked up, all lookups at once; the report, or the
// failure of an address lookup.
std::expected<json::Value, ProbeError> run_leak_probes(const std::optional<ProxyEndpoint>& proxy, const std::string& expected,
                                                       const json::Value& report, const std::string& dns_id,
                                                       LeakProbeInputs inputs);

// The display labels of the two DNS sources besides "IPLeak".
std::string dns_leak_label();
std::string dns_check_label();

}  // namespace tarvel::checks
