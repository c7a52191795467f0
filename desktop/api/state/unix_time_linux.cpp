/*
 * Reads the realtime clock as fractional Unix seconds, or 0.0 when it fails or is negative.
 */
#include <time.h>

#include "desktop/api/state/check_helpers.h"

namespace tarvel::api {

double unix_time_now() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0.0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace tarvel::api
