/*
 * Probes the test's own process, which must hold some memory, and an ended child, which must give
 * nothing.
 */
#include "desktop/api/snapshot/process_probe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarvel::api {
namespace {

TEST(ProcessWorkingSet, LiveProcessAndGoneOnes) {
  auto own = process_working_set(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(*own, 0u);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  // Reaping must come first: until then the dead child is a zombie that still has its /proc entry.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(process_working_set(static_cast<std::uint32_t>(child)).has_value());
}

}  // namespace
}  // namespace tarvel::api
