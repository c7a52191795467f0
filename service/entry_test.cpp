#include "service/entry.h"

#include <gtest/gtest.h>

#include "service/test_support.h"

namespace service {
namespace {

using namespace std::chrono_literals;

TEST(Entry, AServiceThatNeverReachesTheStateTimesOutNamingIt) {
  testing::TempFolder folder("entry-wait");
  tarvel::sys::FileServiceManager scm(folder.path.string());
  // A pending state counts only while its process runs: this one's.
  const auto self = static_cast<std::uint32_t>(::getpid());
  ASSERT_TRUE(scm.report_status("TarvelTunService", {.state = tarvel::sys::kServiceStopPending, .pid = self}));
  auto waited = awaitService(scm, "TarvelTunService", tarvel::sys::kServiceStopped, 400ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "等候系统服务状态 1 超时");
  ASSERT_TRUE(scm.report_status("TarvelTunService", {.state = tarvel::sys::kServiceStopped}));
  EXPECT_TRUE(awaitService(scm, "TarvelTunService", tarvel::sys::kServiceStopped, 400ms));
}

}  // namespace
}  // namespace service
