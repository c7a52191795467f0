// What one route check of a health pass is given: the pass it belongs to and the state
// object's side of it (the validity test and the store of a record).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/json/value.h"
#include "desktop/checks/node_test_env.h"
#include "desktop/core/listener_check.h"
#include "desktop/core/route_runtime.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::checks {

struct HealthPass {
  std::uint64_t generation = 0;
  std::shared_ptr<const json::Value> settings;  // as it was when the pass began
  std::set<std::string> in_use;
  std::optional<settings::ControllerEndpoint> endpoint;
  std::map<std::pair<std::uint64_t, std::string>, bool> batch;  // (generation, route name) -> manual
  // Whether the pass still belongs to the running routes; takes the state lock.
  std::function<bool()> valid;
  // Classifies the route's health record ("check.route") and stores it, both under the state
  // lock and only while still valid; true when it was stored.
  std::function<bool(const std::string& route, json::Value record)> store;
  // The running exit guard's shared state, none when no guard runs.
  std::function<std::shared_ptr<core::ExitMonitorState>()> exit_monitor;
};

// Checks one route of the pass (its index in `routes` and the route object); ending by an
// exception is an abnormal end.
using CheckRoute = std::function<void(const HealthPass& pass, std::size_t index, const json::Value& route)>;

// The real route check: measures the route (through the running core's listener when it
// serves the route, else through a temporary core) and stores the record of the pass.
void check_route(const HealthPass& pass, std::size_t index, const json::Value& route);

// Delay and exit of the local port in `route`'s "port", judged against `expected`. With a
// target the delay goes through its controller beside the exit lookup.
std::expected<json::Value, settings::AppError> check_route_exit(const json::Value& route, const std::string& expected,
                                                                double budget,
                                                                const std::optional<DelayTarget>& target);

struct GuardExit {
  std::string ip;
  std::int64_t checked_at = 0;
};

// The exit guard's observation of the route when it is at most 15 s old and holds an
// address; none when the guard stopped or does not guard this name, expectation and port.
std::optional<GuardExit> cached_guard_exit(core::ExitMonitorState& guard, const std::string& name,
                                           const std::string& expected, std::uint16_t port);

// The listener checks over the defaults above: the temporary core through the probe helper
// and check_route_exit with the expected text as the check's arguments.
core::ListenerChecks& route_listener_checks();
// Makes them the process-wide listener checks.
void install_route_listener_checks();

}  // namespace tarvel::checks
