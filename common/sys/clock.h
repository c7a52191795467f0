// Wall-clock time broken into local calendar fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Seconds since the Unix epoch of a local date and time (second 0..59) by the machine's
// time zone rules: the earlier instant when the time occurs twice, none when it is
// skipped or the fields are out of range.
std::optional<std::int64_t> local_time_to_unix(int year, int month, int day, int hour, int minute, int second);

// Local time in RFC 3339 with whole seconds and the zone offset, "Z" for UTC:
// "2026-12-26T15:04:05+08:00".
std::string rfc3339_local(std::chrono::system_clock::time_point t);

// An instant to the nanosecond, and the offset from UTC that the machine's time zone (TZ,
// read again at every call) gives that instant.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;
struct ZonedTime {
  UtcTime utc;
  std::chrono::seconds offset{0};
};
// None when the instant lies outside the roughly 292 years either side of 1970 that the
// nanosecond clock holds, or the fraction is not below one second.
std::optional<UtcTime> utc_from_unix(std::int64_t seconds, std::uint32_t nanoseconds);
ZonedTime to_zoned_time(UtcTime utc);
// strftime's fields of the local wall time, with "%:z" as the offset "+hh:mm" and "%z" as
// "+hhmm" ("+00:00" for UTC, never "Z").
std::string format_zoned_time(const ZonedTime& time, std::string_view pattern);

// Seconds since boot, counting time asleep; the clock process start times are given in.
double boot_clock_seconds();

}  // namespace tarvel::sys
