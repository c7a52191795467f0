/*
 * Runs cached_guard_exit over a table of cases, building the guard's targets and observations
 * afresh for each. Time comes from a settable clock, so the age limit can be tested on both sides
 * without waiting.
 */
#include "desktop/checks/route_check.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvel::checks {
namespace {

using namespace std::chrono_literals;

class FixedClock : public core::GuardClock {
 public:
  core::MonotonicTime at;
  // Time moves only when a test writes `at`, so an age is exact.
  core::MonotonicTime now() override { return at; }
};

TEST(CachedGuardExit, AnObservationCountsUpToFifteenSecondsForTheGuardedRouteOnly) {
  struct Case {
    const char* what;
    std::chrono::microseconds age;
    std::string name;
    std::string expected;
    std::uint16_t port;
    bool stopped;
    bool has_exit;
    bool found;
  } cases[] = {
      {"fresh", 3s, "R1", "203.0.113.5", 7901, false, true, true},
      {"exactly 15 s", 15s, "R1", "203.0.113.5", 7901, false, true, true},
      {"15.001 s", 15001ms, "R1", "203.0.113.5", 7901, false, true, false},
      {"no address", 1s, "R1", "203.0.113.5", 7901, false, false, false},
      {"stopped guard", 1s, "R1", "203.0.113.5", 7901, true, true, false},
      {"other expectation", 1s, "R1", "203.0.113.6", 7901, false, true, false},
      {"other port", 1s, "R1", "203.0.113.5", 7902, false, true, false},
      {"unguarded name", 1s, "R2", "203.0.113.5", 7901, false, true, false},
  };
  for (const Case& c : cases) {
    core::ExitMonitorState guard;
    auto clock = std::make_shared<FixedClock>();
    guard.clock = clock;
    // R2 is a target too, on port 7999, and its observation is as old as R1's. The row that asks
    // for R2 on 7901 therefore fails on the port and not for want of data.
    guard.targets = {{"R1", "203.0.113.5", 7901}, {"R2", "203.0.113.5", 7999}};
    core::MonotonicTime seen = core::MonotonicTime() + 1000s;
    // For the 15.001 s row the clock reads 1015.001 s against an observation at 1000 s, just past
    // the limit.
    clock->at = seen + c.age;
    guard.observations["R1"] = {seen, 1700000000, c.has_exit ? std::optional<std::string>("203.0.113.5") : std::nullopt};
    guard.observations["R2"] = {seen, 1700000001, std::optional<std::string>("203.0.113.5")};
    if (c.stopped) sync::stop_signal(guard.stop);
    auto found = cached_guard_exit(guard, c.name, c.expected, c.port);
    ASSERT_EQ(found.has_value(), c.found) << c.what;
    if (found) {
      EXPECT_EQ(found->ip, "203.0.113.5");
      EXPECT_EQ(found->checked_at, 1700000000);
    }
  }
}

}  // namespace
}  // namespace tarvel::checks
