/*
 * Holds a replaceable clock in one mutex-guarded slot that every reading goes through, with the
 * chrono clocks as the fallback while the slot is empty.
 */
#include "desktop/diagnostics/diagnostics_clock.h"

#include <memory>
#include <mutex>
#include <utility>

namespace tarvel::diagnostics {
namespace {

struct ClockSlot {
  std::mutex mutex;
  std::shared_ptr<const DiagnosticsClock> clock;
};

// Never destroyed: threads that outlive main may still log.
ClockSlot& slot() {
  static ClockSlot* s = new ClockSlot;
  return *s;
}

}  // namespace

ClockReading clock_now() {
  std::shared_ptr<const DiagnosticsClock> clock;
  {
    // The lock covers only the pointer copy. The clock runs unlocked, and the local pointer keeps
    // it alive if another thread replaces it meanwhile.
    std::lock_guard lock(slot().mutex);
    clock = slot().clock;
  }
  if (clock) return (*clock)();
  return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

void set_diagnostics_clock(DiagnosticsClock clock) {
  std::shared_ptr<const DiagnosticsClock> next;
  if (clock) next = std::make_shared<const DiagnosticsClock>(std::move(clock));
  std::lock_guard lock(slot().mutex);
  slot().clock = std::move(next);
}

}  // namespace tarvel::diagnostics
