// The kernel log read as the event records that explain a crashed or killed program: a
// fatal signal ("segfault at", "general protection fault", "trap") as an application
// error, and the out-of-memory killer as a resource-exhaustion event. The event-record
// tool answers the crash detection's queries from these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::diagnostics {

struct KernelEvent {
  std::int64_t time_ms = 0;  // since 1970, UTC
  std::string log;           // "Application" or "System"
  std::string source;
  int event_id = 0;
  std::uint32_t pid = 0;
  std::string process;                // the kernel's name of the process (at most 15 bytes)
  std::vector<std::string> details;   // "Label: value" lines
};

struct KmsgRecord {
  std::uint64_t microseconds = 0;  // since boot
  std::string message;
};

// One "prio,seq,usec,flags;message" record; none for a continuation or malformed line.
std::optional<KmsgRecord> parse_kmsg_record(std::string_view line);
// The event a kernel message stands for, if any.
std::optional<KernelEvent> kernel_event_of(std::string_view message, std::int64_t time_ms);

// The two query shapes the crash detection sends, as their time window and (for the
// application query) the executable's file name.
struct EventQuery {
  std::string log;
  std::string from;  // RFC 3339 times as the query gives them
  std::string to;
  std::optional<std::string> application;  // the application query's EventData name
};
std::optional<EventQuery> parse_event_query(std::string_view log, std::string_view query);
bool query_matches(const EventQuery& query, const KernelEvent& event);

// The text form of one event, headed "Event[index]:".
std::string event_text(const KernelEvent& event, std::size_t index);

}  // namespace tarvel::diagnostics
