#include "common/sync/context.h"

#include <condition_variable>
#include <mutex>

namespace tarvel::sync {

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::child() const {
  Context c;
  std::stop_source source = c.s_->source;
  c.s_->link.emplace(s_->source.get_token(), std::function<void()>([source]() mutable { source.request_stop(); }));
  return c;
}

void Context::cancel() const { s_->source.request_stop(); }

bool Context::done() const { return s_->source.stop_requested(); }

std::stop_token Context::token() const { return s_->source.get_token(); }

bool Context::sleep_until(std::chrono::steady_clock::time_point until) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_until(lock, token(), until, [] { return false; }) && !done();
}

}  // namespace tarvel::sync
