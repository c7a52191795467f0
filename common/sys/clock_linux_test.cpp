#include "common/sys/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

namespace tarvel::sys {
namespace {

TEST(Rfc3339Local, WritesTheZoneOffset) {
  struct Case {
    const char* tz;
    const char* text;
  } cases[] = {
      {"UTC0", "2009-02-13T23:31:30Z"},
      {"CST-8", "2009-02-14T07:31:30+08:00"},
      {"NST+3:30", "2009-02-13T20:01:30-03:30"},
  };
  const char* saved = std::getenv("TZ");
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(rfc3339_local(std::chrono::system_clock::from_time_t(1234567890)), c.text) << c.tz;
  }
  if (saved) ::setenv("TZ", saved, 1); else ::unsetenv("TZ");
  ::tzset();
}

// The zone's offset of that instant, also a half hour one, a negative one and one that
// changed over the years; "%:z" writes UTC as +00:00 and "%z" drops the colon.
TEST(ZonedTime, FormatsTheWallTimeAndOffsetOfTheZone) {
  struct Case {
    const char* tz;
    std::int64_t seconds;
    const char* pattern;
    const char* text;
  } cases[] = {
      {"Asia/Shanghai", 1738285500, "%Y-%m-%dT%H:%M:%S%:z", "2025-01-31T09:05:00+08:00"},
      {"UTC", 1738285500, "%Y-%m-%dT%H:%M:%S%:z", "2025-01-31T01:05:00+00:00"},
      {"America/St_Johns", 1234567890, "%Y-%m-%d %H:%M:%S %z", "2009-02-13 20:01:30 -0330"},
      {"Europe/Berlin", 1720000000, "%H:%M%:z", "11:46+02:00"},
      {"Europe/Berlin", -1, "%Y-%m-%dT%H:%M:%S%:z", "1970-01-01T00:59:59+01:00"},
  };
  const char* saved = std::getenv("TZ");
  for (const Case& c : cases) {
    ::setenv("TZ", c.tz, 1);
    auto utc = utc_from_unix(c.seconds, 999'999'999);
    ASSERT_TRUE(utc);
    EXPECT_EQ(format_zoned_time(to_zoned_time(*utc), c.pattern), c.text) << c.tz;
  }
  if (saved) ::setenv("TZ", saved, 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(ZonedTime, RefusesInstantsTheClockCannotHold) {
  EXPECT_TRUE(utc_from_unix(9'223'372'035, 0));
  EXPECT_FALSE(utc_from_unix(9'223'372'036, 0));
  EXPECT_FALSE(utc_from_unix(-9'223'372'036, 0));
  EXPECT_FALSE(utc_from_unix(0, 1'000'000'000));
}

}  // namespace
}  // namespace tarvel::sys
