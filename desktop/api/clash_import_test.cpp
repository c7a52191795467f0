/*
 * These tests pin how a profile's update time, given as a JSON value, becomes ISO text in the
 * local zone, or nothing when it cannot. Each test sets TZ itself, and the fixture puts the
 * earlier value back afterwards.
 */
#include "desktop/api/clash_import.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <string>

namespace tarvel::api {
namespace {

class ProfileUpdateTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = ::getenv("TZ");
    // Copied into a string, since the pointer from getenv may go stale once a test calls setenv.
    if (zone != nullptr) saved_ = zone;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  // Empty means TZ was not set at all, which TearDown restores by unsetting it rather than by
  // writing an empty text.
  std::optional<std::string> saved_;
};

TEST_F(ProfileUpdateTime, WholeSecondsOfNumbersAndBooleansInTheLocalZone) {
  ::setenv("TZ", "UTC", 1);
  struct Case {
    json::Value updated;
    std::optional<std::string> text;
  };
  // Fractions round down, not towards zero: -0.25 falls in second -1, the last one of 1969.
  // Booleans count as 1 and 0, while numeric text is refused.
  const Case cases[] = {
      {json::Value(1700000000.5), "2023-11-14T22:13:20+00:00"},
      {json::Value(1700000000), "2023-11-14T22:13:20+00:00"},
      {json::Value::u64(1700000000), "2023-11-14T22:13:20+00:00"},
      // A fraction that rounds up to a whole second stays in its second.
      {json::Value(0.9999999996), "1970-01-01T00:00:00+00:00"},
      {json::Value(-0.25), "1969-12-31T23:59:59+00:00"},
      {json::Value(true), "1970-01-01T00:00:01+00:00"},
      {json::Value(false), "1970-01-01T00:00:00+00:00"},
      {json::Value(std::nan("")), "1970-01-01T00:00:00+00:00"},
      // Outside the calendar: the merge's time stays.
      {json::Value(1e30), std::nullopt},
      {json::Value(-std::numeric_limits<double>::infinity()), std::nullopt},
      {json::Value::u64(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
      {json::Value(std::numeric_limits<long long>::min()), std::nullopt},
      {json::Value("1700000000"), std::nullopt},
      {json::Value(), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(profile_update_time(cases[i].updated), cases[i].text) << "case " << i;
  }
}

TEST_F(ProfileUpdateTime, TheLocalOffsetIsWrittenWithAColon) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  // 22:13:20 UTC plus eight hours passes midnight, so the date moves on to the 15th.
  EXPECT_EQ(profile_update_time(json::Value(1700000000)), "2023-11-15T06:13:20+08:00");
  ::setenv("TZ", "America/New_York", 1);
  // July is daylight time in New York, hence -04:00: 04:26:40 UTC becomes 00:26:40 on the same
  // day.
  EXPECT_EQ(profile_update_time(json::Value(1690000000.2)), "2023-07-22T00:26:40-04:00");
}

}  // namespace
}  // namespace tarvel::api
