#include "desktop/checks/traffic_sampler.h"

namespace tarvel::checks {

void run_traffic_sampler(std::shared_ptr<TrafficSamplerState> state, Clock, ProcessProbe) {
  std::lock_guard lock(state->mutex);
  state->running = false;
}

}  // namespace tarvel::checks
