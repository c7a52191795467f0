// The one change notice of the desktop application: a coalescing wake-up for the
// scheduler and the page event "tarvel-changed" for the page. The state object of the
// application owns one ChangeEvents and calls notify_changed on it.
#pragma once

#include <chrono>
#include <optional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "common/json/value.h"
#include "common/sync/channel.h"
#include "common/sync/wait_first.h"

namespace tarvel::settings {

inline constexpr std::string_view kChangedEvent = "tarvel-changed";

// A channel with room for one message that carries no data, both ends in one object:
// any thread sends; the receiving calls (try_receive, receive_for, close) come from one
// thread at a time.
class WakeChannel {
 public:
  WakeChannel() {
    auto [sender, receiver] = sync::make_one_message_channel<Wake>();
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
  }
  // Puts a message unless one is waiting or the receiver is gone; never blocks.
  bool try_send() { return sender_.send(Wake{}); }
  bool try_receive() { return receiver_.try_receive().has_value(); }
  // Waits up to `timeout` for a message and takes it.
  bool receive_for(std::chrono::milliseconds timeout) {
    std::optional<Wake> message;
    return receiver_.receive_for(timeout, message) == sync::ReceiveStatus::Message;
  }
  // The receiving end is gone: later sends are dropped.
  void close() { receiver_.close(); }

 private:
  struct Wake {};
  sync::Sender<Wake> sender_;
  sync::Receiver<Wake> receiver_;
};

// What the shell offers for page events; its callback object implements it.
class PageEventSink {
 public:
  virtual ~PageEventSink() = default;
  virtual void push_ui_event(std::string_view name, const json::Value& detail) = 0;
};

class ChangeEvents {
 public:
  // Both ends of the change channel, and the scheduler's stop channel whose sender is held
  // until quitting begins.
  ChangeEvents(std::shared_ptr<WakeChannel> change, std::shared_ptr<WakeChannel> scheduler_stop);
  ChangeEvents() : ChangeEvents(std::make_shared<WakeChannel>(), std::make_shared<WakeChannel>()) {}

  const std::shared_ptr<WakeChannel>& change_wake() const { return change_wake_; }
  // Replaces the shell's object under the writer lock.
  void attach_shell_callbacks(std::shared_ptr<PageEventSink> callbacks);
  // The quit path: takes the scheduler's stop sender out, leaving none.
  std::shared_ptr<WakeChannel> take_scheduler_stop();
  std::shared_ptr<WakeChannel> scheduler_stop() const;

  void notify_changed();

  // Woken by every change message and when the scheduler's stop sender is taken out.
  void watch(std::shared_ptr<sync::Waker> waker);
  // A change message for the scheduler alone, without the page event.
  void wake_scheduler();

 private:
  std::shared_ptr<sync::Waker> waker() const;

  std::shared_ptr<WakeChannel> change_wake_;
  mutable std::mutex wake_mutex_;
  std::shared_ptr<WakeChannel> scheduler_stop_;
  mutable std::shared_mutex shell_mutex_;
  std::shared_ptr<PageEventSink> shell_callbacks_;
  std::shared_ptr<sync::Waker> waker_;  // under wake_mutex_
};

inline void notify_changed(ChangeEvents& events) { events.notify_changed(); }

}  // namespace tarvel::settings
