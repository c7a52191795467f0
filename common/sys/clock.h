// Wall-clock time broken into local calendar fields.
#pragma once

#include <chrono>

namespace tarvel::sys {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;  // truncated, not rounded
};

LocalTime to_local_time(std::chrono::system_clock::time_point t);
inline LocalTime local_now() { return to_local_time(std::chrono::system_clock::now()); }

}  // namespace tarvel::sys
