// A channel between threads: any number of messages, or a bounded number where a full
// channel drops what is sent (a one-message channel never blocks its sender). Each end
// notices when the other is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tarvel::sync {

enum class ReceiveStatus { Message, TimedOut, Disconnected };

namespace detail {

template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable room;  // a message was taken or the receiver left
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // False when the receiver is gone or a bounded channel is full (the message is dropped).
  bool send(T message) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_gone) return false;
      if (state_->capacity != 0 && state_->queue.size() >= state_->capacity) return false;
      state_->queue.push_back(std::move(message));
    }
    state_->ready.notify_all();
    return true;
  }
  // Waits while a bounded channel is full; false once the receiver is gone.
  bool send_waiting(T message) {
    if (!state_) return false;
    {
      std::unique_lock lock(state_->mutex);
      state_->room.wait(lock, [&] {
        return state_->receiver_gone || state_->capacity == 0 || state_->queue.size() < state_->capacity;
      });
      if (state_->receiver_gone) return false;
      state_->queue.push_back(std::move(message));
    }
    state_->ready.notify_all();
    return true;
  }
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }
  // Lets the receiver see the end once the queued messages are taken.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits until a message arrives, the sender is gone with nothing queued, or the deadline.
  template <typename Clock, typename Duration>
  ReceiveStatus receive_until(std::chrono::time_point<Clock, Duration> deadline, std::optional<T>& out) {
    out.reset();
    if (!state_) return ReceiveStatus::Disconnected;
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->sender_gone; });
    if (!state_->queue.empty()) {
      out.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      state_->room.notify_all();
      return ReceiveStatus::Message;
    }
    return state_->sender_gone ? ReceiveStatus::Disconnected : ReceiveStatus::TimedOut;
  }
  template <typename Rep, typename Period>
  ReceiveStatus receive_for(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out) {
    return receive_until(std::chrono::steady_clock::now() + timeout, out);
  }
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> out(std::move(state_->queue.front()));
    state_->queue.pop_front();
    state_->room.notify_all();
    return out;
  }
  // Later sends fail, so the sending thread can stop.
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->queue.clear();
    }
    state_->room.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// capacity 0: unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
  auto state = std::make_shared<detail::ChannelState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_one_message_channel() {
  return make_channel<T>(1);
}

}  // namespace tarvel::sync
