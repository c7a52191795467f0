// Which way the proxy behind the system proxy setting sends each of a list of domains:
// one CDN trace per domain through the proxy, judged by the exit it saw and, when the
// other proxy program's controller may be read, by the connection the program reports.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/checks/trace/connection_inspector.h"
#include "desktop/checks/transport/http_probe.h"
#include "desktop/settings/app_error.h"

namespace tarvel::checks {

inline constexpr std::string_view kNoUsableProxy = "没有可用代理，已跳过外部探测。";
inline constexpr std::size_t kMaxRouteProbeDomains = 24;
inline constexpr std::size_t kMaxRouteProbeWorkers = 8;

// A copy of `base` (an empty object when it is none) with every member of `extra` set
// into it: a known name keeps its place, a new one is appended.
json::Value merge_json_objects(const json::Value& base, const json::Value& extra);

// The bare ASCII host a typed text names, or nothing when it names none.
std::optional<std::string> accept_route_domain(std::string_view text);
// The accepted hosts in order, without repeats, at most 24.
std::vector<std::string> accept_route_domains(const std::vector<std::string>& texts);

// "direct", "proxy", "split", "failed" or "unknown" for one trace answer.
std::string route_verdict(const json::Value& answer, const std::string& direct_ip, const std::string& proxy_ip);

// The answer {checked_at, via, clash, results}; fails with the domain message when no
// text names a host, and with kNoUsableProxy when there is no endpoint.
std::expected<json::Value, settings::AppError> probe_route_for_domain(
    const std::vector<std::string>& domains, const std::string& direct_ip, const std::string& proxy_ip,
    const std::optional<ProxyEndpoint>& endpoint, std::shared_ptr<const InspectorState> controller);

}  // namespace tarvel::checks
