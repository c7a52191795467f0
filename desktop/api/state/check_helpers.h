// Small operations the checks and tasks share: the route the running core serves for the
// system proxy, the exit-location lookups and the wall clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

// The system-proxy route (else the first route) of the running core's start request, or
// of the current settings when no start was recorded.
std::expected<json::Value, settings::AppError> require_running_route(DesktopApi& api);

// One exit address to look up through a route's local port; `result` is set exactly once.
struct ExitLookupEntry {
  std::string route;
  std::string address;
  std::uint16_t port = 0;
  std::optional<json::Value> result;
};

// The routes in use, in `routes` order, whose port is a non-negative integer and for which
// `addresses` holds a text: [name, address, port] each.
std::vector<ExitLookupEntry> next_exit_detail_route(const json::Value& routes, const std::set<std::string>& in_use,
                                                    const json::Value& addresses);

// Takes entries off the shared cursor until none is left and stores each one's location
// with `ip` set to its address.
void exit_location_worker(DesktopApi& api, std::vector<ExitLookupEntry>& entries, std::atomic<std::size_t>& cursor);

// Seconds since 1970-01-01 UTC with fractions; 0.0 before 1970.
double unix_time_now();

}  // namespace tarvel::api
