// The requests of `tarvel-api drive` named after the owners' operations ({"op": NAME, ...}),
// and the hand-moved clock of --manual-clock.
#pragma once

#include <mutex>
#include <optional>

#include "common/json/value.h"
#include "desktop/api/desktop_api.h"

namespace tarvel::tools {

// The application and wall clocks, starting at the real time and moving only by advance.
class ManualClock {
 public:
  ManualClock();
  double app();
  double wall();
  void advance(double seconds);

 private:
  std::mutex mutex_;
  double app_;
  double wall_;
};

struct DriveContext {
  api::DesktopApi& api;
  ManualClock* clock;  // none without --manual-clock
};

// The reply to an {"op": ...} request, or none when no such op exists.
std::optional<json::Value> drive_op(DriveContext& context, const json::Value& request);

}  // namespace tarvel::tools
