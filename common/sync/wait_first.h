// A wait over several sources and a deadline. Each source is a test that says whether it
// is ready (a source whose senders are all gone counts as ready); whoever makes a source
// ready wakes the shared Waker. The sources are tried in their order, so when several are
// ready at once the first wins, never a random one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

namespace tarvel::sync {

class Waker {
 public:
  void wake();
  // The count of wakes so far; a wait returns once it moves past a value read earlier.
  std::uint64_t seen();
  // Waits until a wake after `seen` or the deadline; none waits without a limit.
  void wait_after(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  std::uint64_t wakes_ = 0;
};

// How the wait sleeps: by default on the Waker until the deadline of the steady clock.
// Tests put in one that moves a clock of their own instead of sleeping.
using WaitUntil = std::function<void(Waker&, std::uint64_t seen, std::optional<double> deadline)>;

// The index of the first ready source, or none once the deadline (seconds of `now`) has
// passed with none ready.
std::optional<std::size_t> wait_first(Waker& waker, std::span<const std::function<bool()>> sources,
                                      std::optional<double> deadline, const std::function<double()>& now,
                                      const WaitUntil& wait);

}  // namespace tarvel::sync
