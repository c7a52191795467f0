// The traffic sampler's shared state: the snapshot keeps it in step with the running core
// and starts the sampler thread; the sampler fills in the last report.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/json/value.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::checks {

struct TrafficSamplerState {
  std::mutex mutex;
  std::optional<settings::ControllerEndpoint> endpoint;
  std::uint32_t core_pid = 0;  // 0 while unknown
  double now = 0;              // application clock seconds
  std::uint64_t route_generation = 0;
  std::shared_ptr<const json::Array> routes = std::make_shared<const json::Array>();
  // Per-connection byte counts and the running totals the report is built from.
  json::Object connections;
  json::Object counters;
  std::optional<json::Value> last_report;  // a report object whose `sample_time` is clock seconds
  bool running = false;
  std::optional<double> last_start;  // application clock seconds of the last start attempt
};

using Clock = std::function<double()>;
using ProcessProbe = std::function<std::optional<std::uint64_t>(std::uint32_t)>;
using TrafficSamplerBody =
    std::function<void(std::shared_ptr<TrafficSamplerState>, Clock clock, ProcessProbe process_probe)>;

// The sampler thread's body. Until the sampling itself exists it ends at once, clearing
// the running flag under the state's lock as every ending sampler does.
void run_traffic_sampler(std::shared_ptr<TrafficSamplerState> state, Clock clock, ProcessProbe process_probe);

}  // namespace tarvel::checks
