#include <windows.h>

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/sys/clock.h"

namespace tarvel::sys {

namespace {

bool local_fields(time_t secs, struct tm& out) { return localtime_s(&out, &secs) == 0; }

// The seconds east of UTC in force at `secs`: the local fields read as if they were UTC,
// less the instant (the C run time has no tm_gmtoff).
long utc_offset(time_t secs, const struct tm& local) {
  using namespace std::chrono;
  auto day = sys_days{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
  auto as_utc = day.time_since_epoch() + hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
  return static_cast<long>(duration_cast<seconds>(as_utc).count() - static_cast<long long>(secs));
}

}  // namespace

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
  if (!local_fields(secs, tm)) return LocalTime{};
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(rem)};
}

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  local_fields(secs, tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = utc_offset(secs, tm);
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out.append(fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60));
  return out;
}

double boot_clock_seconds() {
  // Milliseconds since the system started, counting time asleep.
  return static_cast<double>(GetTickCount64()) / 1000.0;
}

std::optional<std::int64_t> local_time_to_unix(int year, int month, int day, int hour, int minute, int second) {
  std::optional<std::int64_t> earliest;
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
    if (t == static_cast<time_t>(-1)) continue;
    struct tm back {};
    if (!local_fields(t, back)) continue;
    if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day || back.tm_hour != hour ||
        back.tm_min != minute || back.tm_sec != second) {
      continue;
    }
    earliest = earliest ? std::min<std::int64_t>(*earliest, t) : static_cast<std::int64_t>(t);
  }
  return earliest;
}

}  // namespace tarvel::sys
