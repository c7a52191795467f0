// The requests of `tarvel-api drive` named after the owners' operations ({"op": NAME, ...}),
// and the hand-moved clock of --manual-clock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json/value.h"
#include "common/sys/socket.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/jobs/scheduler.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/core/route_runtime.h"

namespace tarvel::tools {

// The application and wall clocks, starting at the real time and moving only by advance.
class ManualClock {
 public:
  ManualClock();
  double app();
  double wall();
  // Both clocks by `seconds`; the wall clock by `wall_seconds` instead when given (a clock
  // the user or the time service steps, back or forth).
  void advance(double seconds, std::optional<double> wall_seconds = std::nullopt);

 private:
  std::mutex mutex_;
  double app_;
  double wall_;
};

// What the ops keep while drive runs: the scheduler's thread, threads holding the slot or
// a lane, and the rows run one at a time by {"op": "job"} with their state.
struct DriveState {
  std::optional<std::jthread> scheduler;
  std::vector<std::jthread> holders;
  std::map<std::string, api::ScheduledJob, std::less<>> rows;
  // Ports this process listens on for the port check's owners.
  std::vector<sys::Listener> listeners;
  // Claude monitors published to the stand-in engine, and their threads.
  std::vector<std::shared_ptr<core::ClaudeMonitorState>> monitors;
  std::vector<std::jthread> monitor_threads;
};

struct DriveContext {
  std::shared_ptr<api::DesktopApi> api;
  ManualClock* clock;  // none without --manual-clock
  std::shared_ptr<api::StandIns> stand_ins;
  DriveState& state;
};

// The end of input: the quit sequence when the scheduler was started, then the threads.
void finish_drive(DriveContext& context);

// The reply to an {"op": ...} request, or none when no such op exists.
std::optional<json::Value> drive_op(DriveContext& context, const json::Value& request);

}  // namespace tarvel::tools
