#include "common/sync/named_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace tarvel::sync {
namespace {

TEST(NamedThread, TheSystemKeepsTheFirstFifteenBytes) {
  struct Case {
    std::string given;
    std::string kept;
  } cases[] = {{"tarvel-config", "tarvel-config"},
               {"tarvel-exit-monitor", "tarvel-exit-mon"},
               {"tarvel-core-config", "tarvel-core-con"}};
  for (const auto& c : cases) {
    std::string seen;
    std::string full;
    auto thread = spawn_named(c.given, [&] {
      seen = current_thread_name();
      full = full_thread_name();
    });
    ASSERT_TRUE(thread);
    thread->join();
    EXPECT_EQ(seen, c.kept) << c.given;
    EXPECT_EQ(full, c.given);
  }
  // A thread never named through us reads the system's name.
  std::string unnamed;
  std::thread([&] { unnamed = full_thread_name(); }).join();
  EXPECT_EQ(unnamed, current_thread_name());
}

TEST(NamedThread, StopTokenBodiesAndDetachedThreads) {
  std::atomic<bool> saw_stop = false;
  {
    auto thread = spawn_named("tarvel-test", [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::yield();
      saw_stop = true;
    });
    ASSERT_TRUE(thread);
  }  // the jthread asks for the stop and joins
  EXPECT_TRUE(saw_stop);

  std::promise<std::string> name;
  auto seen = name.get_future();
  ASSERT_TRUE(spawn_detached_named("tarvel-detached", [name = std::move(name)]() mutable { name.set_value(current_thread_name()); }));
  EXPECT_EQ(seen.get(), "tarvel-detached");
}

}  // namespace
}  // namespace tarvel::sync
