/*
 * Fans one change out to the change channel, the registered waker and the shell's page callback.
 * Two locks split the state: wake_mutex_ guards the stop channel and the waker, shell_mutex_ the
 * callback object, and no method holds both at once. A null scheduler_stop_ doubles as the sign
 * that quitting has begun, so notices that find it null are dropped.
 */
#include "desktop/settings/change_events.h"

#include <utility>

namespace tarvel::settings {

ChangeEvents::ChangeEvents(std::shared_ptr<WakeChannel> change, std::shared_ptr<WakeChannel> scheduler_stop)
    : change_wake_(std::move(change)), scheduler_stop_(std::move(scheduler_stop)) {}

void ChangeEvents::attach_shell_callbacks(std::shared_ptr<PageEventSink> callbacks) {
  std::shared_ptr<PageEventSink> previous;
  {
    std::unique_lock lock(shell_mutex_);
    previous = std::exchange(shell_callbacks_, std::move(callbacks));
  }
  // The old object is released outside the lock.
}

std::shared_ptr<WakeChannel> ChangeEvents::take_scheduler_stop() {
  std::shared_ptr<WakeChannel> taken;
  std::shared_ptr<sync::Waker> waker;
  {
    std::lock_guard lock(wake_mutex_);
    taken = std::exchange(scheduler_stop_, nullptr);
    waker = waker_;
  }
  // Woken after the swap and outside the lock, so a woken thread can call scheduler_stop() at once
  // and already sees null.
  if (waker) waker->wake();
  return taken;
}

void ChangeEvents::watch(std::shared_ptr<sync::Waker> waker) {
  std::lock_guard lock(wake_mutex_);
  waker_ = std::move(waker);
}

void ChangeEvents::wake_scheduler() {
  {
    std::lock_guard lock(wake_mutex_);
    if (!scheduler_stop_) return;
  }
  change_wake_->try_send();
  // waker() locks wake_mutex_ itself and the mutex is not recursive, so the block above must have
  // ended by now.
  if (auto watching = waker()) watching->wake();
}

std::shared_ptr<sync::Waker> ChangeEvents::waker() const {
  std::lock_guard lock(wake_mutex_);
  return waker_;
}

std::shared_ptr<WakeChannel> ChangeEvents::scheduler_stop() const {
  std::lock_guard lock(wake_mutex_);
  return scheduler_stop_;
}

void ChangeEvents::notify_changed() {
  {
    std::lock_guard lock(wake_mutex_);
    if (!scheduler_stop_) return;  // quitting has begun
  }
  change_wake_->try_send();
  if (auto watching = waker()) watching->wake();
  std::shared_ptr<PageEventSink> shell;
  {
    std::shared_lock lock(shell_mutex_);
    shell = shell_callbacks_;
  }
  // Pushed outside the lock, so a slow page never holds up a registration.
  if (shell) shell->push_ui_event(kChangedEvent, json::Value());
}

}  // namespace tarvel::settings
