/*
 * Keeps a bounded, process-wide list of failure reports and folds repeats into a count. A report
 * goes first to the installed hook, if there is one, and then does not enter the list; otherwise
 * it is stamped with the system clock and recorded. The list and the hook have separate mutexes,
 * and no function here holds both.
 */
#include "desktop/settings/exception_events.h"

#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "common/crypto/random.h"

namespace tarvel::settings {

namespace {

struct Queue {
  std::mutex mutex;
  std::deque<Event> events;
  std::mutex hook_mutex;
  std::shared_ptr<const ExceptionHook> hook;
};

// Never destroyed: threads that outlive main may still record.
Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

void record_exception_at(std::string_view source, std::string_view reason, std::int64_t now) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  for (auto it = q.events.rbegin(); it != q.events.rend(); ++it) {
    if (it->source.size() != source.size() || it->reason.size() != reason.size()) continue;
    if (it->source != source || it->reason != reason) continue;
    // The distance is taken in both directions because the clock may step back. Against an event
    // at 1000, reports at 941 and 1059 count as repeats, while 1060 starts a new event. The
    // event's time stays that of its first report, so steady repeats do not stretch the window.
    std::int64_t gap = it->at > now ? it->at - now : now - it->at;
    if (gap >= 60) continue;
    // Stays at the largest value, since wrapping would turn a full count into 0.
    if (it->count < std::numeric_limits<std::uint32_t>::max()) ++it->count;
    return;
  }
  if (q.events.size() >= kMaxExceptionEvents) q.events.pop_front();
  q.events.push_back(Event{crypto::random_uuid_simple(), now, std::string(source), std::string(reason), 1});
}

void record_exception(std::string_view source, std::string_view reason) {
  Queue& q = queue();
  std::shared_ptr<const ExceptionHook> hook;
  {
    std::lock_guard lock(q.hook_mutex);
    // The shared copy keeps the hook alive through the call even if another thread replaces it
    // meanwhile.
    hook = q.hook;
  }
  // The hook is outside code: it runs without any of our locks held.
  if (hook) {
    (*hook)(source, reason);
    return;
  }
  record_exception_at(source, reason, unix_now());
}

std::vector<Event> exception_events() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  return {q.events.begin(), q.events.end()};
}

void replace_exception_events(std::vector<Event> events) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.events.assign(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  while (q.events.size() > kMaxExceptionEvents) q.events.pop_front();
}

std::size_t prepend_exception_events(std::vector<Event> events) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  std::size_t before = q.events.size();
  // Trimming from the front afterwards drops the prepended events first, so the newest events of
  // the queue survive.
  q.events.insert(q.events.begin(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  while (q.events.size() > kMaxExceptionEvents) q.events.pop_front();
  return before;
}

ExceptionHook install_exception_hook(ExceptionHook hook) {
  Queue& q = queue();
  std::shared_ptr<const ExceptionHook> next;
  if (hook) next = std::make_shared<const ExceptionHook>(std::move(hook));
  std::lock_guard lock(q.hook_mutex);
  std::shared_ptr<const ExceptionHook> previous = std::exchange(q.hook, std::move(next));
  // Returns a copy because a call still running in another thread may share the old hook.
  return previous ? *previous : ExceptionHook{};
}

}  // namespace tarvel::settings
