#include <time.h>

#include <algorithm>

#include "common/sys/clock.h"

namespace tarvel::sys {

LocalTime to_local_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  long rem = static_cast<long>(ms % 1000);
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(rem)};
}

std::optional<std::int64_t> local_time_to_unix(int year, int month, int day, int hour, int minute, int second) {
  std::optional<std::int64_t> earliest;
  // mktime reads an ambiguous time by the DST flag it is given, so ask both ways and keep
  // the answers that read back as the same local fields.
  for (int dst : {0, 1, -1}) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = dst;
    time_t t = mktime(&tm);
    struct tm back {};
    if (localtime_r(&t, &back) == nullptr) continue;
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day || back.tm_hour != hour ||
        back.tm_min != minute || back.tm_sec != second) {
      continue;
    }
    earliest = earliest ? std::min<std::int64_t>(*earliest, t) : static_cast<std::int64_t>(t);
  }
  return earliest;
}

}  // namespace tarvel::sys
