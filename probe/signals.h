// Interrupt and termination notices turned into the end of a context.
#pragma once

#include <memory>

#include "probe/context.h"

namespace probe {

class signalRelay {
 public:
  virtual ~signalRelay() = default;
  // Stops relaying; later notices are not seen.
  virtual void stop() = 0;
};

// Call before any other thread starts, so that every thread leaves the notices to the relay.
// A write to a closed standard output must not end the probe either.
std::unique_ptr<signalRelay> relaySignals(const context& ctx);

}  // namespace probe
