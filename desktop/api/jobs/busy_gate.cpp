/*
 * Sets and clears the busy flag under the gate's mutex, waking waiters once that mutex is
 * released.
 */
#include "desktop/api/jobs/busy_gate.h"

namespace tarvel::api {

bool try_enter_busy_gate(BusyGate& gate) {
  std::lock_guard lock(gate.mutex);
  if (gate.busy) return false;
  gate.busy = true;
  return true;
}

void release_busy_gate(BusyGate& gate) {
  {
    std::lock_guard lock(gate.mutex);
    gate.busy = false;
  }
  gate.released.notify_all();
}

}  // namespace tarvel::api
