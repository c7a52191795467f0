// Work handed to the thread of the window's event loop. The toolkit may be used on that
// thread alone, so work posted before the loop runs waits for it, and work posted after it
// has ended is dropped at once, the way a closed window drops it.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarvel::shell {

class MainLoopDispatcher {
 public:
  enum class State { not_started, running, ended };

  // `wake` asks the loop to call run_pending() on its thread soon; it must never run it
  // on the calling thread.
  explicit MainLoopDispatcher(std::function<void()> wake);

  // The loop's thread: the one that will run the loop, until it has ended.
  void bind_to_this_thread();
  bool on_loop_thread() const;

  // From any thread. On the loop's thread, before the loop has ended, `work` runs at once;
  // elsewhere it is queued for the loop. False when the loop has ended: `work` was
  // destroyed without running.
  bool post(std::function<void()> work);
  // The loop's thread, as the loop starts: what was queued runs at the loop's first turn.
  void loop_started();
  // The loop's thread, from the loop: runs what is queued, in order.
  void run_pending();
  // The loop's thread, once the loop has returned: the queue is dropped, and so is every
  // later post.
  void loop_ended();

  State state() const;

 private:
  std::function<void()> wake_;
  mutable std::mutex mutex_;
  State state_ = State::not_started;
  std::thread::id loop_thread_;
  std::vector<std::function<void()>> queue_;
  bool woken_ = false;
};

// Runs `work` on the loop's thread and waits for its result; none when the loop will not
// run it (it has ended, before or while this waited) or did not within `longest`.
template <typename F>
auto call_on_loop(MainLoopDispatcher& loop, F work,
                  std::optional<std::chrono::milliseconds> longest = std::nullopt)
    -> std::optional<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  if (loop.on_loop_thread() && loop.state() != MainLoopDispatcher::State::ended) return work();
  // Dropped unrun, the work's copy of the promise goes and the waiter sees a broken one.
  auto answer = std::make_shared<std::promise<Result>>();
  std::future<Result> result = answer->get_future();
  auto held = std::make_shared<F>(std::move(work));
  if (!loop.post([answer = std::move(answer), held] { answer->set_value((*held)()); })) return std::nullopt;
  if (longest && result.wait_for(*longest) != std::future_status::ready) return std::nullopt;
  try {
    return result.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace tarvel::shell
