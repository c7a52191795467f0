/*
 * Waits for the first ready source by means of a counter of wakes. wait_first reads the count,
 * tests the sources, then sleeps until the count differs from the one it read. A wake does not say
 * which source is ready, so each one sends the loop round to test them all in order again.
 */
#include "common/sync/wait_first.h"

namespace tarvel::sync {

void Waker::wake() {
  {
    std::lock_guard lock(mutex_);
    ++wakes_;
  }
  woken_.notify_all();
}

std::uint64_t Waker::seen() {
  std::lock_guard lock(mutex_);
  return wakes_;
}

void Waker::wait_after(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  if (deadline) {
    woken_.wait_until(lock, *deadline, [&] { return wakes_ != seen; });
  } else {
    woken_.wait(lock, [&] { return wakes_ != seen; });
  }
}

std::optional<std::size_t> wait_first(Waker& waker, std::span<const std::function<bool()>> sources,
                                      std::optional<double> deadline, const std::function<double()>& now,
                                      const WaitUntil& wait) {
  for (;;) {
    // Read before testing, so a wake between the tests and the sleep is not lost.
    std::uint64_t seen = waker.seen();
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i]()) return i;
    }
    // Checked after the sources, so one that is ready at the deadline still wins.
    if (deadline && now() >= *deadline) return std::nullopt;
    wait(waker, seen, deadline);
  }
}

}  // namespace tarvel::sync
