// The route picker: for one pick group of the running core, keeps the fastest candidate
// path selected, switching only to a clearly and steadily faster one.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/route_runtime.h"
#include "desktop/settings/app_error.h"

namespace tarvel::checks {

// The picker's access to the core.
class RoutePickerEnv {
 public:
  virtual ~RoutePickerEnv() = default;
  // The proxy's delay in milliseconds, or none when it did not answer.
  virtual std::optional<std::uint64_t> probe_candidate_delay(const std::string& proxy) = 0;
  virtual std::expected<void, settings::AppError> select_candidate(const std::string& group,
                                                                   const std::string& member) = 0;
  // One full round: every candidate measured at once, one worker thread each, results in
  // candidate order.
  virtual std::vector<std::optional<std::uint64_t>> probe_round(const std::vector<std::string>& candidates);
};

// The controller of the running core: the delay test against the first connectivity probe,
// then the second; the selection through the pick group.
class ControllerPickerEnv : public RoutePickerEnv {
 public:
  explicit ControllerPickerEnv(core::ControllerEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  std::optional<std::uint64_t> probe_candidate_delay(const std::string& proxy) override;
  std::expected<void, settings::AppError> select_candidate(const std::string& group, const std::string& member) override;

 private:
  core::ControllerEndpoint endpoint_;
};

// The picker's time: the waits on the stop signal and the wall clock of `checked_at`.
class PickerClock {
 public:
  virtual ~PickerClock() = default;
  // True when the stop flag is set (at once or while waiting).
  virtual bool wait(sync::StopSignal& stop, double seconds);
  // Seconds since 1970; 0 when the clock reads earlier.
  virtual double wall_seconds();
};

// The body of one "tarvel-route-picker" thread; returns once the stop flag is set.
void run_route_picker(const core::PickEntry& spec, const std::shared_ptr<core::RoutePickerState>& state,
                      RoutePickerEnv& env, PickerClock& clock);

// The loop body the route runtime installs: a controller env over a copy of the state's
// endpoint and the real clock.
void run_route_picker_thread(const core::PickEntry& spec, std::shared_ptr<core::RoutePickerState> state);

// The route runtime's loops with only the picker body set.
core::RouteRuntimeLoops route_picker_loops();

}  // namespace tarvel::checks
