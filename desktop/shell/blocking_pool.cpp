#include "desktop/shell/blocking_pool.h"

#include "common/log/log.h"
#include "common/sync/named_thread.h"

namespace tarvel::shell {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  threads_.clear();  // joins
}

void BlockingPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  // Every queued task needs an idle thread of its own, so none waits behind a slow one.
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    lock.unlock();
    wake_.notify_one();
    return;
  }
  auto thread = sync::spawn_named("tarvel-blocking", [this] { work(); });
  if (!thread) {
    // The task waits for a thread of the pool that is already running; with none, nothing
    // could ever run it.
    if (threads_.empty()) fatal("a thread of the blocking pool could not be started");
    log::warning("tarvel_lib::shell", "无法启动 tarvel-blocking 线程：" + sync::last_spawn_error());
    lock.unlock();
    wake_.notify_one();
    return;
  }
  threads_.push_back(std::move(*thread));
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace tarvel::shell
