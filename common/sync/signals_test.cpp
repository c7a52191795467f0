/*
 * Checks both signals against the steady clock, with real sleeps and a second thread. Waits meant
 * to time out ask for 0.05 s and must last at least that long. Waits meant to be cut short ask for
 * 30 s and must end within 5, which tells a missed wake from a slow machine.
 */
#include "common/sync/signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarvel::sync {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(StopSignal, WaitEndsAtTheTimeOutOrAtOnceWhenStoppedAndTheFlagStays) {
  StopSignal signal;
  auto start = Clock::now();
  EXPECT_FALSE(wait_stop_signal(signal, 0.05));
  EXPECT_GE(seconds_since(start), 0.05);
  EXPECT_FALSE(wait_stop_signal(signal, -3));  // negative counts as no wait

  // The delay gives the main thread time to fall asleep first; the checks below hold in either
  // order.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop_signal(signal);
  });
  start = Clock::now();
  EXPECT_TRUE(wait_stop_signal(signal, 30));
  EXPECT_LT(seconds_since(start), 5);
  stopper.join();
  // Never cleared: every later wait returns at once.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(wait_stop_signal(signal, 30));
  EXPECT_TRUE(signal.is_stopped());
}

TEST(AlarmSignal, AWaitConsumesTheAlarmWhetherRaisedBeforeOrDuring) {
  AlarmSignal signal;
  signal.raise();
  auto start = Clock::now();
  wait_alarm_signal(signal, 30);  // raised before: returns at once
  EXPECT_LT(seconds_since(start), 5);
  EXPECT_FALSE(signal.raised);

  start = Clock::now();
  wait_alarm_signal(signal, 0.05);  // cleared: the next wait runs to its time-out
  EXPECT_GE(seconds_since(start), 0.05);

  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    signal.raise();
  });
  start = Clock::now();
  wait_alarm_signal(signal, 30);
  EXPECT_LT(seconds_since(start), 5);
  raiser.join();
  // The raiser has been joined, so the flag can be read without the lock.
  EXPECT_FALSE(signal.raised);
}

}  // namespace
}  // namespace tarvel::sync
