// Where traffic through an HTTP proxy leaves: the public-IP echo and the CDN trace asked
// side by side through it, then the location of the address they agree on.
#pragma once

#include "common/json/value.h"
#include "desktop/checks/transport/http_probe.h"
#include "desktop/checks/transport/network_check_env.h"

namespace tarvel::checks {

// The exit answer (echo, trace or failure form) from the two probe answers.
json::Value probe_latency_and_location(NetworkCheckEnv& env, const json::Value& public_ip, const json::Value& trace,
                                       const ProxyEndpoint& target);

// Both probes on their own threads, joined before the answer is built.
json::Value run_exit_probe_pair(NetworkCheckEnv& env, const ProxyEndpoint& target);

}  // namespace tarvel::checks
