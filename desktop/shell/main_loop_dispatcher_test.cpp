#include "desktop/shell/main_loop_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvel::shell {
namespace {

using namespace std::chrono_literals;

// The test's own thread plays the loop's: `wake` only counts, and the test turns the loop
// by calling run_pending() itself.
struct Loop {
  std::atomic<int> wakes{0};
  MainLoopDispatcher dispatcher{[this] { ++wakes; }};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> ran;

  Loop() { dispatcher.bind_to_this_thread(); }
  std::function<void()> work(std::string name) {
    return [this, name] {
      std::lock_guard lock(mutex);
      ran.emplace_back(name, std::this_thread::get_id());
    };
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [name, thread] : ran) out.push_back(name);
    return out;
  }
};

void on_worker(const std::function<void()>& body) { std::thread(body).join(); }

TEST(MainLoopDispatcher, WorkPostedBeforeTheLoopRunsOnTheLoopsThreadOnceItStarts) {
  Loop loop;
  on_worker([&] {
    EXPECT_TRUE(loop.dispatcher.post(loop.work("a")));
    EXPECT_TRUE(loop.dispatcher.post(loop.work("b")));
  });
  // Nothing ran on the worker, and nothing is asked of a loop that does not run yet.
  loop.dispatcher.run_pending();
  EXPECT_TRUE(loop.names().empty());
  EXPECT_EQ(loop.wakes, 0);

  loop.dispatcher.loop_started();
  EXPECT_EQ(loop.dispatcher.state(), MainLoopDispatcher::State::running);
  EXPECT_EQ(loop.wakes, 1);
  loop.dispatcher.run_pending();
  on_worker([&] { EXPECT_TRUE(loop.dispatcher.post(loop.work("c"))); });
  EXPECT_EQ(loop.wakes, 2);
  loop.dispatcher.run_pending();
  EXPECT_EQ(loop.names(), (std::vector<std::string>{"a", "b", "c"}));
  for (const auto& [name, thread] : loop.ran) EXPECT_EQ(thread, std::this_thread::get_id()) << name;
}

TEST(MainLoopDispatcher, TheLoopsOwnThreadRunsItsWorkAtOnceUntilTheLoopEnds) {
  Loop loop;
  EXPECT_TRUE(loop.dispatcher.post(loop.work("before")));
  loop.dispatcher.loop_started();
  EXPECT_TRUE(loop.dispatcher.post(loop.work("during")));
  EXPECT_EQ(loop.names(), (std::vector<std::string>{"before", "during"}));
  EXPECT_EQ(loop.wakes, 0);
  loop.dispatcher.loop_ended();
  EXPECT_FALSE(loop.dispatcher.post(loop.work("after")));
  EXPECT_EQ(loop.names().size(), 2u);
}

TEST(MainLoopDispatcher, AfterTheLoopHasEndedWorkIsDroppedAndItsWaitersAnsweredAtOnce) {
  Loop loop;
  loop.dispatcher.loop_started();
  // Queued while the loop ran, not yet run when it ended: a worker waiting for it.
  std::atomic<bool> queued_ran = false;
  std::optional<std::optional<bool>> queued_answer;
  std::thread waiter([&] {
    queued_answer = call_on_loop(loop.dispatcher, [&] {
      queued_ran = true;
      return true;
    });
  });
  while (loop.wakes == 0) std::this_thread::sleep_for(1ms);
  loop.dispatcher.loop_ended();
  waiter.join();
  ASSERT_TRUE(queued_answer.has_value()) << "the waiter was not answered";
  EXPECT_EQ(*queued_answer, std::nullopt);
  EXPECT_FALSE(queued_ran);

  // Posted after the end: refused at once, the work destroyed before post returns and
  // never run, whether waited for or not, bounded or not.
  on_worker([&] {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    EXPECT_FALSE(loop.dispatcher.post([held = std::move(held)] { ++*held; }));
    EXPECT_TRUE(watch.expired());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call_on_loop(loop.dispatcher, [] { return 1; }), std::nullopt);
    EXPECT_EQ(call_on_loop(loop.dispatcher, [] { return 2; }, 10s), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  });
  loop.dispatcher.run_pending();
  loop.dispatcher.loop_started();
  EXPECT_EQ(loop.dispatcher.state(), MainLoopDispatcher::State::ended);
  EXPECT_TRUE(loop.names().empty());
}

TEST(MainLoopDispatcher, AWorkerGetsTheAnswerTheLoopsThreadWorkedOut) {
  Loop loop;
  loop.dispatcher.loop_started();
  std::optional<std::thread::id> answer;
  std::thread waiter([&] { answer = *call_on_loop(loop.dispatcher, [] { return std::this_thread::get_id(); }); });
  while (loop.wakes == 0) std::this_thread::sleep_for(1ms);
  loop.dispatcher.run_pending();
  waiter.join();
  EXPECT_EQ(answer, std::this_thread::get_id());
  // The loop's own thread is answered without a turn of the loop.
  EXPECT_EQ(call_on_loop(loop.dispatcher, [] { return 7; }), 7);
}

}  // namespace
}  // namespace tarvel::shell
