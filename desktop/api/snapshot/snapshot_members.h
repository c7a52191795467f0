// The snapshot's members that are derived rather than copied: route health with the last
// exit comparison folded in, the traffic figures (keeping the sampler in step), the Claude
// connections with their fuse event, the DNS guard, the browser report, the Chrome region
// and the executable's change state. Each runs inside the snapshot, under the state lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/core/route_runtime.h"

namespace tarvel::api {

class DesktopApi;

// The smart-routing listener's port while the core runs with smart routing on in the
// start request: its `port` as stored, 7900 without one; null otherwise.
json::Value smart_routing_entry(const std::optional<json::Value>& start_request, bool running);

// `route_health` with the pending exit record folded into the entry of its route while the
// record is for this route generation, not older than the entry, the entry has no exit
// address yet and the answer is younger than a minute.
json::Value snapshot_health(DesktopApi& api, bool running, std::uint64_t generation);

// Keeps the sampler's state in step with the core, the started routes and the route
// generation (either change drops the Claude part; a settings save alone does not), starts
// the sampler at most once a second, and gives its last report while younger than 4 s.
json::Value poll_traffic(DesktopApi& api, const std::optional<json::Value>& start_request, bool running,
                         std::uint64_t route_generation);

// The fuse as the page shows it; "unknown" once the report is 20 s old.
json::Value fuse_event_value(const core::FuseEvent& event, std::optional<double> report_at, double now);
json::Value snapshot_claude_connections(DesktopApi& api, bool running,
                                        const std::shared_ptr<core::ClaudeMonitorState>& monitor);

// {"enabled", "error"} and, after a DNS repair, its `client`, `group` and `applied_at`.
json::Value snapshot_dns_guard(DesktopApi& api, const json::Value& settings);

json::Value snapshot_browser_report(DesktopApi& api, std::uint64_t generation);

// The stored region check while it was made on the system-proxy route's current endpoint.
json::Value snapshot_chrome_region(DesktopApi& api, bool running, const std::optional<json::Value>& start_request,
                                   const json::Value& settings, std::uint64_t generation);

struct ExecutableChange {
  bool available = false;
  json::Value revision;  // the new stamp, or null
};
// Reads the executable's stamp again when the last reading is more than 5 s old.
ExecutableChange executable_change(DesktopApi& api);

}  // namespace tarvel::api
