// Cancellation that flows from a context to the contexts derived from it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tarvel::sync {

class Context {
 public:
  // A root that ends only when cancelled.
  Context();

  // Ends with this context, or earlier by its own cancel.
  Context child() const;
  void cancel() const;
  bool done() const;
  std::stop_token token() const;
  // Waits until the time passes or the context ends; false when it ended.
  bool sleep_until(std::chrono::steady_clock::time_point until) const;
  bool sleep_for(std::chrono::steady_clock::duration d) const {
    return sleep_until(std::chrono::steady_clock::now() + d);
  }

 private:
  struct State {
    std::stop_source source;
    std::optional<std::stop_callback<std::function<void()>>> link;
  };
  std::shared_ptr<State> s_;
};

}  // namespace tarvel::sync
