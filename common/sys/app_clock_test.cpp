#include "common/sys/app_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarvel::sys {
namespace {

TEST(AppClock, StartsNearZeroAndNeverGoesBack) {
  double first = monotonic_seconds();
  EXPECT_GE(first, 0.0);
  EXPECT_LT(first, 60.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double second = monotonic_seconds();
  EXPECT_GE(second - first, 0.015);
  EXPECT_LT(kNever, first);
}

}  // namespace
}  // namespace tarvel::sys
