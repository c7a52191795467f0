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

}  // namespace
}  // namespace tarvel::sys
