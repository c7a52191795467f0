#include "desktop/shell/main_loop_dispatcher.h"

#include <utility>

namespace tarvel::shell {

MainLoopDispatcher::MainLoopDispatcher(std::function<void()> wake) : wake_(std::move(wake)) {}

void MainLoopDispatcher::bind_to_this_thread() {
  std::lock_guard lock(mutex_);
  loop_thread_ = std::this_thread::get_id();
}

bool MainLoopDispatcher::on_loop_thread() const {
  std::lock_guard lock(mutex_);
  return loop_thread_ == std::this_thread::get_id();
}

bool MainLoopDispatcher::post(std::function<void()> work) {
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    if (state_ == State::ended) {
      lock.unlock();
      // Destroyed here, outside the lock: whoever waits for it is answered now.
      work = nullptr;
      return false;
    }
    if (loop_thread_ == std::this_thread::get_id()) {
      lock.unlock();
      work();
      return true;
    }
    queue_.push_back(std::move(work));
    if (state_ == State::running && !woken_) wake = woken_ = true;
  }
  if (wake) wake_();
  return true;
}

void MainLoopDispatcher::loop_started() {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::not_started) return;
    state_ = State::running;
    if (!queue_.empty() && !woken_) wake = woken_ = true;
  }
  if (wake) wake_();
}

void MainLoopDispatcher::run_pending() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    woken_ = false;
    if (state_ != State::running || loop_thread_ != std::this_thread::get_id()) return;
    batch.swap(queue_);
  }
  for (auto& work : batch) work();
}

void MainLoopDispatcher::loop_ended() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    state_ = State::ended;
    dropped.swap(queue_);
  }
  // Destroyed unrun: their waiters are answered as a closed window answers.
}

MainLoopDispatcher::State MainLoopDispatcher::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace tarvel::shell
