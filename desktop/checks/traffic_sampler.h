// The traffic sampler: once a second, while the page keeps asking, the running core's
// connection list becomes one report of totals, rates, counts by entry, route and AI
// service, and the Claude clients' traffic by kind with a one-minute history.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/checks/client_rates.h"
#include "desktop/core/connections.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::checks {

struct PreviousTotals {
  double time = 0;  // application clock seconds
  double upload = 0;
  double download = 0;
};

struct LastRejection {
  double at = 0;  // observed wall seconds
  std::uint64_t count = 0;
};

// Counts of connections that could not be measured, summed over about five minutes and
// logged once per window when any of them occurred.
struct RateLogWindow {
  bool open = false;
  double opened = 0;
  RateCounters counters;
  std::uint32_t samples = 0;
  std::uint32_t incomplete = 0;
};

struct TrafficState {
  std::mutex mutex;
  std::optional<settings::ControllerEndpoint> endpoint;
  std::uint32_t core_pid = 0;  // 0 while unknown
  double last_demand = 0;      // application clock seconds of the last snapshot that asked
  std::uint64_t route_generation = 0;
  std::shared_ptr<const json::Array> routes = std::make_shared<const json::Array>();
  std::optional<json::Value> last_report;  // a report object whose `sample_time` is clock seconds
  std::optional<PreviousTotals> previous_totals;
  std::optional<ConnectionSample> previous_sample;
  std::deque<json::Value> history;  // history entries, oldest first
  std::optional<LastRejection> last_rejection;
  RateLogWindow rate_log;
  bool running = false;
  std::optional<double> last_spawn;  // application clock seconds of the last start attempt

  // A new core: every sample is forgotten. Call with the lock held.
  void reset_samples();
  // New routes or configuration: only the Claude part is forgotten. Call with the lock held.
  void reset_claude();
};

using Clock = std::function<double()>;
using ProcessProbe = std::function<std::optional<std::uint64_t>(std::uint32_t)>;
using TrafficSamplerBody =
    std::function<void(std::shared_ptr<TrafficState>, Clock clock, ProcessProbe process_probe)>;
using ConnectionsFetch =
    std::function<std::expected<core::ConnectionsReading, settings::AppError>(const settings::ControllerEndpoint&)>;

// The Claude connections of one client kind in one sample.
struct ClientBucket {
  std::uint64_t active = 0;
  std::map<std::string, std::uint64_t> routes;  // ascending byte order
  std::uint64_t direct = 0;
  std::uint64_t unknown = 0;
  std::optional<std::uint64_t> upload = 0;  // none once a counter was unusable or the sum overflowed
  std::optional<std::uint64_t> download = 0;
};

// One reply turned into a report, with what the Claude part needs when it is stored.
struct TrafficCycle {
  json::Value report;
  bool claude = false;  // the connection list was processed
  RecordMap records;
  PartialMarks partial{};
  std::array<ClientBucket, kClientKinds> buckets;
  std::uint64_t rejected = 0;
};

// None when the reply is not an object with non-negative `uploadTotal` and `downloadTotal`.
// `u` is the clock time and `observed` the wall time at which the reply arrived.
std::optional<TrafficCycle> build_traffic_report(const json::Value& reply, const json::Array& routes, double u,
                                                 double observed);

// The sampler's own processes and the Claude installer, by lower-case file name.
bool is_own_or_installer_process(std::string_view name);

// Appends one history entry ([t, cells...]): a time that went back empties the history, an
// equal one replaces the newest entry, and entries over a minute older than t are dropped.
void add_history_entry(std::deque<json::Value>& history, json::Value entry);

// One cycle: reads the inputs, fetches, builds and commits. False when the sampler is to
// end (no endpoint, or no snapshot asked for five seconds); `running` is then cleared.
// `wall_clock` gives seconds since 1970 to the millisecond.
bool run_traffic_sampler_cycle(TrafficState& state, const Clock& clock, const ProcessProbe& process_probe,
                               const ConnectionsFetch& fetch, const Clock& wall_clock);
double wall_clock_seconds();

// The sampler thread's body: cycles one second apart until the sampler is to end.
void run_traffic_sampler(std::shared_ptr<TrafficState> state, Clock clock, ProcessProbe process_probe);

}  // namespace tarvel::checks
