// The IPv6 address a route shows to the outside, as IPv6-only echo services see it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/checks/leak/background_job.h"
#include "desktop/checks/transport/check_transport.h"

namespace tarvel::checks {

class LeakCheckEnv;

// The standard IPv6 text the echo service `host` answers, else "".
std::string default_lookup_ip_json(const std::optional<ProxyEndpoint>& proxy, const std::string& host);

// The first echo service's answer, asked as soon as a check starts.
std::string prefetch_ipv6_echo(const std::optional<ProxyEndpoint>& proxy, const std::shared_ptr<LeakCheckEnv>& env);

// The route's IPv6 exit: the service the page names first and trusted, the other one
// believed only when it confirms the page's address, the first once more; else "".
std::string detect_ipv6_exit(const std::optional<ProxyEndpoint>& proxy, const json::Value& observation,
                             const std::shared_ptr<LeakCheckEnv>& env,
                             std::optional<BackgroundJob<std::string>> prefetch = std::nullopt);

}  // namespace tarvel::checks
