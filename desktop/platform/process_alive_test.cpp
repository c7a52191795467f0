#include "desktop/platform/process_alive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "common/sys/process.h"

namespace tarvel::platform {
namespace {

using namespace std::chrono_literals;

TEST(QueryProcessAlive, RunningEndedAndZombieProcesses) {
  auto self = query_process_alive(sys::current_process_id());
  ASSERT_TRUE(self);
  ASSERT_TRUE(*self);
  // This test process began moments ago; the time is in 100 ns units since 1601.
  double created = static_cast<double>(**self - 116'444'736'000'000'000ULL) / 1e7;
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LT(std::abs(now - created), 600.0);
  EXPECT_EQ(query_process_alive(sys::current_process_id()).value(), *self) << "stable for one process";

  sys::Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"30"};
  auto child = sys::spawn(sleeper, {});
  ASSERT_TRUE(child);
  auto running = query_process_alive(child->id());
  ASSERT_TRUE(running && *running);
  EXPECT_GE(**running, **self);
  ASSERT_TRUE(child->kill());
  // Killed but not yet reaped: a zombie no longer counts.
  std::optional<std::uint64_t> seen = running.value();
  for (int i = 0; i < 100 && seen; ++i) {
    seen = query_process_alive(child->id()).value();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(seen);
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(query_process_alive(child->id()).value(), std::nullopt);
  EXPECT_EQ(query_process_alive(0).value(), std::nullopt);
}

}  // namespace
}  // namespace tarvel::platform
