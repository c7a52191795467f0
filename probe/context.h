// Cancellation that flows from a context to the contexts derived from it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace probe {

class context {
 public:
  // A root that ends only when cancelled.
  context();

  // Ends with this context, or earlier by its own cancel.
  context child() const;
  void cancel() const;
  bool done() const;
  std::stop_token token() const;
  // Waits until the time passes or the context ends; false when it ended.
  bool sleepUntil(std::chrono::steady_clock::time_point until) const;

 private:
  struct state {
    std::stop_source source;
    std::optional<std::stop_callback<std::function<void()>>> link;
  };
  std::shared_ptr<state> s_;
};

}  // namespace probe
