#include "desktop/platform/single_instance.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>

namespace tarvel::platform {

namespace {
// Keeps the deadline arithmetic finite for absurd waits.
constexpr double kLongestWait = 1e9;
}  // namespace

InstanceTake acquire_instance_lock(std::string_view name, double wait_seconds) {
  using Clock = std::chrono::steady_clock;
  if (!(wait_seconds > 0)) wait_seconds = 0;
  wait_seconds = std::min(wait_seconds, kLongestWait);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait_seconds));
  for (;;) {
    // Only another holder's end can change the answer: a lock that cannot be made stays so.
    InstanceTake take = try_take_instance_name(name);
    if (take.state != InstanceTake::State::held || Clock::now() >= deadline) return take;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::string single_instance_name(const char* display) {
  std::string name(kSingleInstanceName);
  if (display != nullptr && *display != '\0') name += std::string(".") + display;
  return name;
}

InstanceTake acquire_single_instance(double wait_seconds) {
  return acquire_instance_lock(session_instance_name(), wait_seconds);
}

std::optional<std::uint32_t> single_instance_holder() { return instance_lock_holder(session_instance_name()); }

}  // namespace tarvel::platform
