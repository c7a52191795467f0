// The short in-memory record of notable failures: any part of the desktop records a
// source and a reason; repeats of one pair within a minute only raise a count. The
// diagnostics subsystem installs its hook at start-up to take the reports over.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::settings {

struct Event {
  std::string id;  // 32 lower-case hex digits of a version-4 UUID
  std::int64_t at = 0;  // first occurrence, Unix seconds
  std::string source;
  std::string reason;
  std::uint32_t count = 1;

  friend bool operator==(const Event&, const Event&) = default;
};

inline constexpr std::size_t kMaxExceptionEvents = 512;

// Safe from any thread; never fails. Goes to the installed hook when there is one,
// else into the queue below.
void record_exception(std::string_view source, std::string_view reason);

// The queue's step with an explicit clock, for callers that keep their own time.
void record_exception_at(std::string_view source, std::string_view reason, std::int64_t now);

// A copy of the queue, oldest first.
std::vector<Event> exception_events();
// Replaces the queue (tests start from a known queue).
void replace_exception_events(std::vector<Event> events);
// Puts `events` ahead of the queue under one lock, then drops the oldest past the limit;
// returns how many events the queue held before.
std::size_t prepend_exception_events(std::vector<Event> events);

using ExceptionHook = std::function<void(std::string_view source, std::string_view reason)>;
// Installs (or, with an empty hook, removes) the hook; returns the one it replaced.
ExceptionHook install_exception_hook(ExceptionHook hook);

}  // namespace tarvel::settings
