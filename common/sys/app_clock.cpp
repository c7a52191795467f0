#include "common/sys/app_clock.h"

#include <chrono>

namespace tarvel::sys {

double monotonic_seconds() {
  // A function-local static starts the clock at the first call, thread-safely.
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tarvel::sys
