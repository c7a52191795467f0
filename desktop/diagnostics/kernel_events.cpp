/*
 * Turns kernel log lines into event records and answers event queries from them. A raw line is
 * first split into a boot-relative time and a message; the message is then matched against the
 * fault and out-of-memory patterns to build an event. The caller works out the event's wall-clock
 * time in between, since the line holds only time since boot. On the other side a query string is
 * parsed into a log, a time window and perhaps a program name, which decides whether an event
 * matches and is rendered as text. The functions share no changing state; their patterns are
 * constants built on first use.
 */
#include "desktop/diagnostics/kernel_events.h"

#include <charconv>

#include <fmt/format.h>

#include "common/text/regex.h"
#include "desktop/diagnostics/crash_detect.h"

namespace tarvel::diagnostics {
namespace {

// A limit in bytes: longer captured names are refused, and a queried program name is cut to it
// before comparison.
constexpr std::size_t kKernelNameBytes = 15;

// The whole text must be hex digits that fit 64 bits: "1f" gives 31, while "1g", empty text or an
// overflow gives none.
std::optional<std::uint64_t> hex_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The signal a fatal trap delivers, as the exception code.
std::string trap_code(std::string_view kind, std::string_view rest) {
  // A segfault or protection fault has its code fixed by the kind alone; only "trap" needs the
  // rest of the message.
  if (kind != "trap") return "0xb";  // SIGSEGV
  if (rest.find("divide error") != std::string_view::npos) return "0x8";    // SIGFPE
  if (rest.find("invalid opcode") != std::string_view::npos) return "0x4";  // SIGILL
  if (rest.find("stack segment") != std::string_view::npos || rest.find("alignment") != std::string_view::npos) {
    return "0x7";  // SIGBUS
  }
  return "0xb";
}

}  // namespace

// For example "6,1234,5000000,-;text" gives 5000000 microseconds and the message "text". Only the
// first semicolon splits, so the message may hold more of them, and commas too.
std::optional<KmsgRecord> parse_kmsg_record(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::size_t semicolon = line.find(';');
  if (line.empty() || line.front() == ' ' || semicolon == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(0, semicolon);
  std::size_t first = head.find(',');
  // A missing first comma is passed on as npos; searching from npos + 1 would wrap to 0 and start
  // over.
  std::size_t second = first == std::string_view::npos ? first : head.find(',', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::size_t third = head.find(',', second + 1);
  // Without a third comma the time runs to the end of the head, so the flags field is optional.
  std::string_view usec = head.substr(second + 1, third == std::string_view::npos ? third : third - second - 1);
  KmsgRecord record;
  auto [end, error] = std::from_chars(usec.data(), usec.data() + usec.size(), record.microseconds);
  if (error != std::errc() || end != usec.data() + usec.size()) return std::nullopt;
  record.message = std::string(line.substr(semicolon + 1));
  return record;
}

// Example: "app[4242]: segfault at 10 ip 5555 sp 0 error 4 in app[5000+1000]" gives process "app",
// process id 0x1092, code 0xb and offset 0x5555 - 0x5000 = 0x555.
std::optional<KernelEvent> kernel_event_of(std::string_view message, std::int64_t time_ms) {
  static const text::Regex fault = text::Regex::must(
      "^(?:traps: )?(.{1,15}?)\\[(\\d{1,10})\\]:? (segfault at|general protection fault|trap)\\b(.*)$");
  static const text::Regex ip = text::Regex::must("\\bip[ :]([0-9a-f]{1,16})\\b");
  // Captures the number just before the plus sign as the base; an extra number and comma ahead of
  // it are skipped.
  static const text::Regex mapping = text::Regex::must(" in [^\\[]*\\[(?:[0-9a-f]{1,16},)?([0-9a-f]{1,16})\\+[0-9a-f]{1,16}\\]");
  static const text::Regex oom = text::Regex::must("Out of memory: Killed process (\\d{1,10}) \\((.{0,15}?)\\)");
  KernelEvent event;
  event.time_ms = time_ms;
  if (auto m = fault.search(message)) {
    std::uint64_t pid = 0;
    std::string_view digits = *m->group(2);
    // The result needs no check: the pattern allows one to ten digits, which always fit 64 bits.
    // They may still exceed 32 bits, hence the range test that follows.
    std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (pid > UINT32_MAX || m->group(1)->size() > kKernelNameBytes) return std::nullopt;
    event.log = "Application";
    event.source = "Application Error";
    event.event_id = 1000;
    event.pid = static_cast<std::uint32_t>(pid);
    event.process = std::string(*m->group(1));
    std::string_view rest = *m->group(4);
    event.details = {fmt::format("Faulting application name: {}", event.process), fmt::format("Faulting process id: 0x{:x}", pid),
                     fmt::format("Exception code: {}", trap_code(*m->group(3), rest))};
    auto at = ip.search(rest);
    auto in = mapping.search(rest);
    if (at && in) {
      auto address = hex_number(*at->group(1));
      auto base = hex_number(*in->group(1));
      // An address below the base would wrap in unsigned subtraction, so the offset line is left
      // out and the event still stands.
      if (address && base && *address >= *base) event.details.push_back(fmt::format("Fault offset: 0x{:x}", *address - *base));
    }
    return event;
  }
  if (auto m = oom.search(message)) {
    std::uint64_t pid = 0;
    std::string_view digits = *m->group(1);
    std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (pid > UINT32_MAX || m->group(2)->size() > kKernelNameBytes) return std::nullopt;
    event.log = "System";
    event.source = "Microsoft-Windows-Resource-Exhaustion-Detector";
    event.event_id = 2004;
    event.pid = static_cast<std::uint32_t>(pid);
    event.process = std::string(*m->group(2));
    event.details = {fmt::format("Windows successfully diagnosed a low virtual memory condition. {} ({}) was killed.",
                                 event.process, pid)};
    return event;
  }
  return std::nullopt;
}

std::optional<EventQuery> parse_event_query(std::string_view log, std::string_view query) {
  // Spliced into both patterns, it supplies groups 1 and 2, which makes the application name group
  // 3.
  constexpr std::string_view window = "TimeCreated\\[@SystemTime>='([^']*)' and @SystemTime<='([^']*)'\\]";
  static const text::Regex application = text::Regex::must(fmt::format(
      "^\\*\\[System\\[Provider\\[@Name='Application Error'\\] and EventID=1000 and {}"
      "\\] and EventData\\[Data=\"([^\"]*)\"\\]\\]$", window));
  static const text::Regex system = text::Regex::must(fmt::format(
      "^\\*\\[System\\[\\(\\(Provider\\[@Name='Microsoft-Windows-Resource-Exhaustion-Detector'\\] and EventID=2004\\) "
      "or \\(Provider\\[@Name='Application Popup'\\] and EventID=26\\)\\) and {}\\]\\]$", window));
  if (log == "Application") {
    auto m = application.search(query);
    if (!m) return std::nullopt;
    return EventQuery{"Application", std::string(*m->group(1)), std::string(*m->group(2)), std::string(*m->group(3))};
  }
  if (log == "System") {
    auto m = system.search(query);
    if (!m) return std::nullopt;
    return EventQuery{"System", std::string(*m->group(1)), std::string(*m->group(2)), std::nullopt};
  }
  return std::nullopt;
}

bool query_matches(const EventQuery& query, const KernelEvent& event) {
  if (event.log != query.log) return false;
  // Both ends of the window are inclusive. Times compare as text, so the query must write them in
  // the form format_event_time gives. An event whose time cannot be formatted matches nothing.
  auto at = format_event_time(event.time_ms);
  if (!at || *at < query.from || *at > query.to) return false;
  // The kernel's name is already cut short, so "long-program-name" has to be compared as
  // "long-program-na".
  if (query.application) return event.process == query.application->substr(0, kKernelNameBytes);
  return true;
}

std::string event_text(const KernelEvent& event, std::size_t index) {
  std::string text = fmt::format("Event[{}]:\r\n  Log Name: {}\r\n  Source: {}\r\n  Date: {}\r\n  Event ID: {}\r\n"
                                 "  Level: Error\r\n  Description: \r\n",
                                 index, event.log, event.source, format_event_time(event.time_ms).value_or(""),
                                 event.event_id);
  for (const std::string& line : event.details) text += line + "\r\n";
  return text;
}

}  // namespace tarvel::diagnostics
