#include "desktop/platform/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

TEST(SingleInstance, TheHolderIsFoundByItsProcess) {
  const std::string held = unique_name("held");
  EXPECT_EQ(instance_lock_holder(held), std::nullopt) << "nobody holds it yet";
  ASSERT_TRUE(acquire_instance_lock(held, 0));
  EXPECT_EQ(instance_lock_holder(held), sys::current_process_id());

  // Held by another process: the child's id, not ours; once it has ended, nobody's.
  const std::string other = unique_name("child");
  std::string address = other + "." + std::to_string(::getuid());
  sys::Command holder{"/usr/bin/python3",
                      {"-c", "import socket, sys, time\n"
                             "s = socket.socket(socket.AF_UNIX)\n"
                             "s.bind('\\0' + sys.argv[1])\n"
                             "print('bound', flush=True)\n"
                             "time.sleep(30)\n",
                       address},
                      false, {}, {}};
  sys::SpawnOptions options;
  options.stdout_mode = sys::Stdio::Pipe;
  auto child = sys::spawn(holder, options);
  ASSERT_TRUE(child);
  sys::PipeEnd out = child->take_stdout();
  char buffer[6] = {};
  ASSERT_TRUE(out.read(buffer, 5));
  EXPECT_EQ(instance_lock_holder(other), child->id());
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(instance_lock_holder(other), std::nullopt);
}

TEST(SingleInstance, OneNamePerGraphicalSession) {
  EXPECT_EQ(single_instance_name(nullptr), "Tarvel.SingleInstance");
  EXPECT_EQ(single_instance_name(""), "Tarvel.SingleInstance");
  EXPECT_EQ(single_instance_name(":7"), "Tarvel.SingleInstance.:7");
  EXPECT_NE(single_instance_name(":7"), single_instance_name(":70"));
}

}  // namespace
}  // namespace tarvel::platform
