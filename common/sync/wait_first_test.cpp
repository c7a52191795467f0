/*
 * Tests wait_first on a fake clock whose wait jumps to the deadline, so time-outs cost no real
 * time. Without a deadline the fake sleeps on the real waker, which lets a second thread end the
 * wait. The last test leaves wait_first out and times the waker's own sleep.
 */
#include "common/sync/wait_first.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace tarvel::sync {
namespace {

// The lambdas hold this object's address, so a copy would still read and move the original's
// clock.
struct Clock {
  double now = 0;
  int sleeps = 0;
  std::function<double()> read = [this] { return now; };
  // Jumps to the deadline instead of sleeping; without one, sleeps on the waker for real.
  WaitUntil wait = [this](Waker& waker, std::uint64_t seen, std::optional<double> deadline) {
    ++sleeps;
    if (deadline) {
      now = *deadline;
    } else {
      waker.wait_after(seen, std::nullopt);
    }
  };
};

TEST(WaitFirst, TheFirstReadySourceWinsAndTheDeadlineComesLast) {
  Waker waker;
  Clock clock;
  bool ready[3] = {false, true, true};
  std::function<bool()> sources[] = {[&] { return ready[0]; }, [&] { return ready[1]; }, [&] { return ready[2]; }};
  EXPECT_EQ(wait_first(waker, sources, 5.0, clock.read, clock.wait), 1u);
  ready[0] = true;
  EXPECT_EQ(wait_first(waker, sources, 5.0, clock.read, clock.wait), 0u);  // even with a deadline due
  ready[0] = ready[1] = ready[2] = false;
  // First pass: none is ready and 0 < 5, so one sleep moves the clock to 5. Second pass: still
  // none, and 5 >= 5 ends the wait.
  EXPECT_EQ(wait_first(waker, sources, 5.0, clock.read, clock.wait), std::nullopt);
  EXPECT_EQ(clock.now, 5.0);
  EXPECT_EQ(clock.sleeps, 1);
}

TEST(WaitFirst, AWakeFromAnotherThreadEndsAWaitWithoutDeadline) {
  Waker waker;
  Clock clock;
  std::atomic<bool> ready{false};
  std::function<bool()> sources[] = {[&] { return ready.load(); }};
  // Declared after the waker and the flag, so it is joined before they are destroyed.
  std::jthread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ready = true;
    waker.wake();
  });
  EXPECT_EQ(wait_first(waker, sources, std::nullopt, clock.read, clock.wait), 0u);
}

TEST(WaitFirst, TheRealWaitSleepsUntilTheDeadline) {
  Waker waker;
  auto begun = std::chrono::steady_clock::now();
  waker.wait_after(waker.seen(), begun + std::chrono::milliseconds(30));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(30));
  waker.wake();
  waker.wait_after(0, std::nullopt);  // a wake after 0 has already happened: no wait
}

}  // namespace
}  // namespace tarvel::sync
