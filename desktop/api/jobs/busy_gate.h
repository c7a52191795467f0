// An in-progress flag for a background step: a step that finds its gate set skips its turn
// instead of waiting, and the gate is released on every way out of the work it guards.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tarvel::api {

struct BusyGate {
  std::mutex mutex;
  std::condition_variable released;
  bool busy = false;
};

// Sets the flag when it is clear; false when the guarded work already runs.
bool try_enter_busy_gate(BusyGate& gate);
// Clears the flag, then wakes every waiter.
void release_busy_gate(BusyGate& gate);

// Releases the gate it entered when the scope ends, also when the work is unwound.
class BusyGateHold {
 public:
  explicit BusyGateHold(BusyGate& gate) : gate_(gate) {}
  BusyGateHold(const BusyGateHold&) = delete;
  BusyGateHold& operator=(const BusyGateHold&) = delete;
  ~BusyGateHold() { release_busy_gate(gate_); }

 private:
  BusyGate& gate_;
};

}  // namespace tarvel::api
