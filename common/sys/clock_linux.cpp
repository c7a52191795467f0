#include <time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

#include <fmt/format.h>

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

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

std::optional<UtcTime> utc_from_unix(std::int64_t whole, std::uint32_t fraction) {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (whole > limit || whole < -limit || fraction >= 1'000'000'000U) return std::nullopt;
  return UtcTime(std::chrono::nanoseconds(whole * 1'000'000'000 + fraction));
}

ZonedTime to_zoned_time(UtcTime utc) {
  using namespace std::chrono;
  time_t whole = static_cast<time_t>(floor<seconds>(utc).time_since_epoch().count());
  struct tm local {};
  tzset();
  localtime_r(&whole, &local);
  return ZonedTime{utc, seconds(local.tm_gmtoff)};
}

std::string format_zoned_time(const ZonedTime& time, std::string_view pattern) {
  using namespace std::chrono;
  auto wall = floor<seconds>(time.utc) + time.offset;
  time_t whole = static_cast<time_t>(wall.time_since_epoch().count());
  struct tm fields {};
  gmtime_r(&whole, &fields);
  std::int64_t offset_minutes = time.offset.count() / 60;
  char sign = offset_minutes < 0 ? '-' : '+';
  std::int64_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char offset_text[48];
  std::snprintf(offset_text, sizeof offset_text, "%c%02lld:%02lld", sign, static_cast<long long>(magnitude / 60),
                static_cast<long long>(magnitude % 60));
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.substr(i, 3) == "%:z") {
      out += offset_text;
      i += 2;
      continue;
    }
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'z') {
        std::string compact(offset_text);
        compact.erase(3, 1);
        out += compact;
      } else {
        char spec[3] = {'%', pattern[i + 1], '\0'};
        char buffer[128];
        std::size_t n = std::strftime(buffer, sizeof buffer, spec, &fields);
        out.append(buffer, n);
      }
      ++i;
      continue;
    }
    out.push_back(pattern[i]);
  }
  return out;
}

double boot_clock_seconds() {
  struct timespec ts {};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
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
