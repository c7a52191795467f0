// How the other local proxy program routed one probe connection that is still open: its
// connection list is read until the probe's connection shows up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/import/proxy_software.h"

namespace tarvel::checks {

// Shared read-only by the route probe's workers.
struct InspectorState {
  // The program's current connection records, or why they could not be read.
  std::function<std::expected<json::Array, std::string>()> list_connections;
  // The proxies table of the program's configuration, when it was read.
  std::optional<imports::ProxyChainContext> proxies;
  std::chrono::milliseconds retry_wait{150};
};

// An inspector over the program's controller: GET /connections, its `connections` member
// when that is a list, else an empty list.
InspectorState controller_inspector(imports::ProxySoftware software, std::optional<imports::ProxyChainContext> proxies);

// The connection's summary with `path`, null when no record matched in three attempts,
// or the listing's failure.
std::expected<json::Value, std::string> run_connection_inspector(const InspectorState& state, std::uint16_t port,
                                                                 const std::string& host);

}  // namespace tarvel::checks
