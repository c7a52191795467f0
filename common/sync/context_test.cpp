#include "common/sync/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarvel::sync {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellationFlowsDownOnly) {
  Context root;
  Context child = root.child();
  Context grandchild = child.child();
  Context sibling = root.child();

  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());

  root.cancel();
  EXPECT_TRUE(sibling.done());
  // A context made from an ended one starts ended.
  EXPECT_TRUE(root.child().done());
}

TEST(Context, SleepEndsEarlyWhenCancelled) {
  Context root;
  Context child = root.child();
  EXPECT_TRUE(child.sleep_for(10ms));

  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    root.cancel();
  });
  auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(child.sleep_for(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
}

}  // namespace
}  // namespace tarvel::sync
