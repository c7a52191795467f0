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

bool acquire_instance_lock(std::string_view name, double wait_seconds) {
  using Clock = std::chrono::steady_clock;
  if (!(wait_seconds > 0)) wait_seconds = 0;
  wait_seconds = std::min(wait_seconds, kLongestWait);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait_seconds));
  for (;;) {
    if (try_take_instance_name(name)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

std::string single_instance_name(const char* display) {
  std::string name(kSingleInstanceName);
  if (display != nullptr && *display != '\0') name += std::string(".") + display;
  return name;
}

bool acquire_single_instance(double wait_seconds) {
  return acquire_instance_lock(single_instance_name(std::getenv("DISPLAY")), wait_seconds);
}

std::optional<std::uint32_t> single_instance_holder() {
  return instance_lock_holder(single_instance_name(std::getenv("DISPLAY")));
}

}  // namespace tarvel::platform
