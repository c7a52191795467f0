// Work handed to a detached named thread, and the slot its value lands in. Any thread may
// wait for the value, any number of times; the last holder of the slot frees it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/log/log.h"
#include "common/sync/named_thread.h"

namespace tarvel::checks {

template <typename T>
class BackgroundJob {
 public:
  struct Slot {
    enum class State { Pending, Done, Panicked };
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Pending;
    std::optional<T> value;
    // What wait raises once panicked: a fault of the body, or the system's reason for
    // refusing its thread.
    std::string fault = "background job panicked";
  };

  explicit BackgroundJob(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

  // Blocks until the body has ended; a copy of its value, or, when the body threw or its
  // thread was refused, that fault raised again here.
  T wait() const {
    std::unique_lock lock(slot_->mutex);
    slot_->changed.wait(lock, [&] { return slot_->state != Slot::State::Pending; });
    if (slot_->state == Slot::State::Panicked) throw std::logic_error(slot_->fault);
    return *slot_->value;
  }

  // Looked at without waiting.
  bool pending() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->state == Slot::State::Pending;
  }

 private:
  std::shared_ptr<Slot> slot_;
};

// Starts `body` on a thread nobody joins. No exception leaves that thread: one escaping the
// body marks the slot panicked.
template <typename F>
auto run_background_job(std::string name, F&& body) -> BackgroundJob<std::invoke_result_t<std::decay_t<F>&>> {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  auto slot = std::make_shared<typename BackgroundJob<T>::Slot>();
  bool started = sync::spawn_detached_named(std::move(name), [slot, body = std::forward<F>(body)]() mutable {
    std::optional<T> value;
    bool panicked = false;
    try {
      value.emplace(body());
    } catch (...) {
      panicked = true;
    }
    {
      std::lock_guard lock(slot->mutex);
      if (panicked) {
        slot->state = BackgroundJob<T>::Slot::State::Panicked;
      } else {
        slot->value = std::move(value);
        slot->state = BackgroundJob<T>::Slot::State::Done;
      }
    }
    slot->changed.notify_all();
  });
  // A job that cannot start ends as a faulted one with the system's reason, so its waiter
  // still gets an end.
  if (!started) {
    slot->fault = sync::last_spawn_error();
    slot->state = BackgroundJob<T>::Slot::State::Panicked;
  }
  return BackgroundJob<T>(std::move(slot));
}

}  // namespace tarvel::checks
