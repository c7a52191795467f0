#include <gtest/gtest.h>

#include "desktop/api/jobs/subscription_refresh_job.h"
#include "desktop/api/jobs/subscription_usage_job.h"
#include "desktop/import/pending_subscription_updates.h"
#include "desktop/settings/test_support.h"

namespace tarvel::api {
namespace {

TEST(SubscriptionJobs, Rfc3339Instants) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", 1'700'000'000},
      {"2023-11-14t22:13:20.999z", 1'700'000'000},
      {"2023-11-15 06:13:20+08:00", 1'700'000'000},
      {"2023-11-14T20:13:20-02:00", 1'700'000'000},
      {"2016-12-31T23:59:60Z", 1'483'228'800},
      {"2024-02-29T00:00:00Z", 1'709'164'800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14T22:13:20.Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14T22:13:20+0800", std::nullopt},
      {"14 Nov 2023", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_seconds(c.text), c.seconds) << c.text;
}

TEST(SubscriptionJobs, WaitsAfterFailures) {
  const double refresh[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  const double usage[] = {60, 120, 240, 480, 960, 1800, 1800, 1800};
  for (std::uint32_t failures = 1; failures <= 8; ++failures) {
    EXPECT_EQ(refresh_wait_seconds(failures), refresh[failures - 1]) << failures;
    EXPECT_EQ(usage_wait_seconds(failures), usage[failures - 1]) << failures;
  }
  EXPECT_EQ(refresh_wait_seconds(UINT32_MAX), 3600);
  EXPECT_EQ(usage_wait_seconds(0), 1800);
}

// Only an entry that comes or goes changes the page's flag; a second, different download
// takes the first one's place silently.
TEST(SubscriptionJobs, APendingUpdateAnnouncesOnlyAChange) {
  std::mutex mutex;
  json::Object pending;
  int raised = 0;
  auto raise = [&] { ++raised; };
  json::Value first = settings::test::parse(R"({"nodes": {"n": {}}})");
  json::Value second = settings::test::parse(R"({"nodes": {"n": {}, "m": {}}})");
  EXPECT_TRUE(imports::record_pending_update(mutex, pending, "s", first, raise));
  EXPECT_FALSE(imports::record_pending_update(mutex, pending, "s", second, raise));
  EXPECT_EQ(raised, 1);
  ASSERT_NE(pending.find("s"), nullptr);
  EXPECT_EQ(*pending.find("s"), second);
  EXPECT_TRUE(imports::record_pending_update(mutex, pending, "s", std::nullopt, raise));
  EXPECT_FALSE(imports::record_pending_update(mutex, pending, "s", std::nullopt, raise));
  EXPECT_EQ(raised, 2);
  EXPECT_TRUE(pending.empty());
}

}  // namespace
}  // namespace tarvel::api
