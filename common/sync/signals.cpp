/*
 * Two flags that threads sleep on, each guarded by the mutex beside it. Setters change the flag
 * under the lock and notify after releasing it. Waiters test it under the same lock, so a set
 * between the test and the sleep is not missed.
 */
#include "common/sync/signals.h"

#include <algorithm>
#include <chrono>

namespace tarvel::sync {

namespace {

std::chrono::steady_clock::duration wait_length(double seconds) {
  // Very long waits are capped so the deadline arithmetic cannot overflow.
  double s = std::clamp(seconds, 0.0, 1e9);
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

void stop_signal(StopSignal& signal) {
  {
    std::lock_guard lock(signal.mutex);
    signal.stopped = true;
  }
  signal.cv.notify_all();
}

bool StopSignal::is_stopped() {
  std::lock_guard lock(mutex);
  return stopped;
}

void AlarmSignal::raise() {
  {
    std::lock_guard lock(mutex);
    raised = true;
  }
  cv.notify_all();
}

bool wait_stop_signal(StopSignal& signal, double seconds) {
  std::unique_lock lock(signal.mutex);
  if (signal.stopped) return true;
  auto deadline = std::chrono::steady_clock::now() + wait_length(seconds);
  // The predicate sends a spurious wake back to sleep until the same fixed deadline.
  signal.cv.wait_until(lock, deadline, [&] { return signal.stopped; });
  return signal.stopped;
}

void wait_alarm_signal(AlarmSignal& signal, double seconds) {
  std::unique_lock lock(signal.mutex);
  if (!signal.raised) {
    auto deadline = std::chrono::steady_clock::now() + wait_length(seconds);
    signal.cv.wait_until(lock, deadline, [&] { return signal.raised; });
  }
  // Still under the lock: with several waiters, the first to get here takes the alarm and the
  // others sleep on.
  signal.raised = false;
}

}  // namespace tarvel::sync
