// The times the application log and the exception events read: the system clock and a
// monotonic clock, both from one replaceable source so that a test can move them together.
#pragma once

#include <chrono>
#include <functional>

namespace tarvel::diagnostics {

struct ClockReading {
  std::chrono::system_clock::time_point system;
  std::chrono::steady_clock::time_point steady;
};

using DiagnosticsClock = std::function<ClockReading()>;

// The installed clock's reading, else the real clocks'.
ClockReading clock_now();
// Installs a clock (an empty one restores the real clocks); for test programs.
void set_diagnostics_clock(DiagnosticsClock clock);

}  // namespace tarvel::diagnostics
