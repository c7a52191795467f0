// Signals that watcher threads sleep on, so that a stop or an alarm cuts their wait short.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tarvel::sync {

// A flag that, once set, stays set. Waiters wake at once when it is set.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;

  bool is_stopped();
};

// A flag that a wait consumes: setting it cuts the current or next wait short.
struct AlarmSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool raised = false;

  void raise();
};

// Sets the flag under the lock, then wakes every waiter.
void stop_signal(StopSignal& signal);

// True at once when the flag is set; else waits until it is set or `seconds` have passed
// (a negative number counts as 0) and reports the flag. Never clears it.
bool wait_stop_signal(StopSignal& signal, double seconds);

// Returns at once when the flag is set, else waits until it is set or `seconds` have
// passed; either way the flag is clear afterwards.
void wait_alarm_signal(AlarmSignal& signal, double seconds);

}  // namespace tarvel::sync
