#include "probe/context.h"

#include <condition_variable>
#include <mutex>

namespace probe {

context::context() : s_(std::make_shared<state>()) {}

context context::child() const {
  context c;
  std::stop_source source = c.s_->source;
  c.s_->link.emplace(s_->source.get_token(), std::function<void()>([source]() mutable { source.request_stop(); }));
  return c;
}

void context::cancel() const { s_->source.request_stop(); }

bool context::done() const { return s_->source.stop_requested(); }

std::stop_token context::token() const { return s_->source.get_token(); }

bool context::sleepUntil(std::chrono::steady_clock::time_point until) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_until(lock, token(), until, [] { return false; }) && !done();
}

}  // namespace probe
