#include "desktop/platform/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "common/sys/process.h"

namespace tarvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string unique_name(const char* what) {
  return std::string("Tarvel.Test.") + what + "." + std::to_string(sys::current_process_id()) + "." +
         std::to_string(Clock::now().time_since_epoch().count());
}

double timed(bool& result, const std::string& name, double wait) {
  auto start = Clock::now();
  result = acquire_instance_lock(name, wait);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(SingleInstance, FirstTakerKeepsTheName) {
  const std::string name = unique_name("first");
  bool got = false;
  timed(got, name, 0);
  EXPECT_TRUE(got);
  // Held by this very process now: a second taker, even here, loses.
  struct Case {
    double wait;
    double at_least;
    double below;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {{0, 0, 0.2}, {-5, 0, 0.2}, {nan, 0, 0.2}, {0.6, 0.6, 1.5}};
  for (const Case& c : cases) {
    double took = timed(got, name, c.wait);
    EXPECT_FALSE(got) << c.wait;
    EXPECT_GE(took, c.at_least) << c.wait;
    EXPECT_LT(took, c.below) << c.wait;
  }
  EXPECT_TRUE(acquire_instance_lock(unique_name("other"), 0));
}

TEST(SingleInstance, OneNamePerGraphicalSession) {
  EXPECT_EQ(single_instance_name(nullptr), "Tarvel.SingleInstance");
  EXPECT_EQ(single_instance_name(""), "Tarvel.SingleInstance");
  EXPECT_EQ(single_instance_name(":7"), "Tarvel.SingleInstance.:7");
  EXPECT_NE(single_instance_name(":7"), single_instance_name(":70"));
}

}  // namespace
}  // namespace tarvel::platform
