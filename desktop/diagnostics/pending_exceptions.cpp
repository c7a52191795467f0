/*
 * Carries recorded exception events from one run to the next through a JSON file. Loading fixes
 * the path, hooks into recording and puts the stored events ahead of those already queued; saving
 * writes the whole queue back if the unsaved flag is set. The queue itself belongs to settings,
 * while the path, flag and locks sit in one process-wide state. A save does nothing until a load
 * has fixed the path. Reading treats the file in two passes: a malformed element rejects
 * everything, then well-formed but unacceptable events are dropped singly.
 */
#include "desktop/diagnostics/pending_exceptions.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/sys/files.h"
#include "desktop/diagnostics/app_log.h"
#include "desktop/diagnostics/diagnostics_clock.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::diagnostics {
namespace {

// Both limits are in seconds, like the events' times.
constexpr std::int64_t kOldest = 2'592'000;  // 30 days back
constexpr std::int64_t kNewest = 300;        // 5 minutes ahead
constexpr std::string_view kFileName = "pending-exceptions.json";
// The order matters: it gives each field's position in the array shape, and read_event unpacks by
// the same indexes.
constexpr std::string_view kFields[] = {"id", "at", "source", "reason", "count"};

// path_mutex guards only the path, and save_mutex covers a whole save. The flag is atomic so that
// the recording hook can set it without taking either lock.
struct PendingState {
  std::atomic<bool> unsaved = false;
  std::mutex path_mutex;
  std::optional<std::filesystem::path> path;
  std::mutex save_mutex;
};

// Never destroyed: recordings may come from threads that outlive main.
PendingState& state() {
  static PendingState* s = new PendingState;
  return *s;
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_now().system.time_since_epoch()).count();
}

bool is_code(const std::string& text) {
  if (text.empty() || text.size() > 48) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_')) return false;
  }
  return true;
}

bool is_id(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// One element in either accepted shape; none when a member is missing or of the wrong type.
std::optional<settings::Event> read_event(const json::Value& element) {
  // Both shapes end up as five pointers into the element, so one set of type checks serves them.
  // An array needs exactly five items; an object may carry extra members, which are ignored.
  const json::Value* fields[5] = {};
  if (const json::Array* list = element.if_array()) {
    if (list->size() != 5) return std::nullopt;
    for (std::size_t i = 0; i < 5; ++i) fields[i] = &(*list)[i];
  } else if (element.is_object()) {
    for (std::size_t i = 0; i < 5; ++i) {
      fields[i] = element.get(kFields[i]);
      if (fields[i] == nullptr) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  const json::Value& id = *fields[0];
  const json::Value& at = *fields[1];
  const json::Value& source = *fields[2];
  const json::Value& reason = *fields[3];
  const json::Value& count = *fields[4];
  if (!id.is_string() || !source.is_string() || !reason.is_string()) return std::nullopt;
  settings::Event event;
  // A time may be held as signed or unsigned; the unsigned one is taken only up to INT64_MAX, so
  // the cast cannot turn it negative.
  if (at.is_i64()) {
    event.at = at.as_i64();
  } else if (at.is_u64() && at.as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    event.at = static_cast<std::int64_t>(at.as_u64());
  } else {
    return std::nullopt;
  }
  // A count of 0 passes here, so it later costs only its own event and not the whole file.
  if (!count.is_u64() || count.as_u64() > UINT32_MAX) return std::nullopt;
  event.count = static_cast<std::uint32_t>(count.as_u64());
  event.id = id.as_string();
  event.source = source.as_string();
  event.reason = reason.as_string();
  return event;
}

}  // namespace

std::vector<settings::Event> read_pending_exceptions(const std::filesystem::path& path) {
  auto text = sys::read_whole_file(path.string());
  if (!text) return {};
  auto document = json::parse_json_document(*text);
  if (!document || !document->value.is_array()) return {};
  for (const json::DuplicateKey& duplicate : document->duplicates) {
    // A repeated member of an event makes the file invalid; other repeated keys are ignored.
    if (duplicate.path.size() != 1) continue;
    for (std::string_view field : kFields) {
      if (duplicate.key == field) return {};
    }
  }
  std::vector<settings::Event> read;
  for (const json::Value& element : document->value.as_array()) {
    std::optional<settings::Event> event = read_event(element);
    if (!event) return {};
    read.push_back(std::move(*event));
  }
  // Read once, so that all events are judged against the same moment.
  std::int64_t now = unix_seconds();
  std::vector<settings::Event> kept;
  for (settings::Event& event : read) {
    // The cap counts kept events, so rejected ones take up no room.
    if (kept.size() == settings::kMaxExceptionEvents) break;
    if (!is_id(event.id) || event.count < 1) continue;
    if (event.at < now - kOldest || event.at > now + kNewest) continue;
    if (!is_code(event.source) || !is_code(event.reason)) continue;
    kept.push_back(std::move(event));
  }
  return kept;
}

std::string pending_exceptions_text(const std::vector<settings::Event>& events) {
  json::Array list;
  for (const settings::Event& event : events) {
    list.emplace_back(json::Object{{"id", event.id},
                                   {"at", json::Value::i64(event.at)},
                                   {"source", event.source},
                                   {"reason", event.reason},
                                   {"count", json::Value::u64(event.count)}});
  }
  // Replaces the default separators to leave no spaces after commas and colons.
  json::PyJsonOptions options;
  options.separators = std::pair<std::string, std::string>(",", ":");
  return json::py_json_dumps(json::Value(std::move(list)), options);
}

void load_pending_exceptions() {
  std::filesystem::path path = settings::data_dir() / kFileName;
  PendingState& s = state();
  {
    // Test and assignment share one lock, so of several concurrent loads only one goes on to
    // install the hook and prepend the file's events.
    std::lock_guard lock(s.path_mutex);
    if (s.path) return;
    s.path = path;
  }
  // Must come before the prepend: an event recorded between the two steps would otherwise be
  // neither flagged by the hook nor included in the count.
  settings::install_exception_hook([](std::string_view source, std::string_view reason) {
    settings::record_exception_at(source, reason, unix_seconds());
    // After the queue step: a recording that races a save leaves the flag for the next one.
    state().unsaved.store(true, std::memory_order_release);
  });
  std::size_t recorded_before = settings::prepend_exception_events(read_pending_exceptions(path));
  // Events recorded before the hook existed have not set the flag themselves.
  if (recorded_before != 0) s.unsaved.store(true, std::memory_order_release);
}

void save_pending_exceptions() {
  PendingState& s = state();
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(s.path_mutex);
    path = s.path;
  }
  if (!path) return;
  // Held until the write is done, so saves cannot overlap, and a waiting save sees the flag that a
  // failed one has set again.
  std::lock_guard save(s.save_mutex);
  // Cleared before the queue is read: a recording that arrives during the write sets the flag
  // again and is left for the next save. Clearing it after the write would lose that mark.
  if (!s.unsaved.exchange(false, std::memory_order_acq_rel)) return;
  std::string text = pending_exceptions_text(settings::exception_events());
  if (!settings::write_file_atomically(*path, text)) {
    s.unsaved.store(true, std::memory_order_release);
    if (log::enabled(log::Level::Debug)) {
      log::write(log::Level::Debug, "tarvel_lib::diagnostics::exceptions", "未能保存待上报异常，稍后重试。");
    }
  }
}

}  // namespace tarvel::diagnostics
