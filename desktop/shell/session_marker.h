// The session marker run/session.json: written when a windowed run starts and removed when
// it ends in order, so the next start can tell that the previous run did not.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <future>
#include <variant>

namespace tarvel::shell {

struct SessionRecord {
  std::uint32_t pid = 0;
  std::int64_t started_ms = 0;
  std::string executable;
  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

struct MarkerAbsent {};
struct MarkerUnreadable {};
using PreviousMarker = std::variant<MarkerAbsent, MarkerUnreadable, SessionRecord>;

std::filesystem::path session_marker_path();

// {"pid":P,"started_ms":T,"executable":"E"}
std::string session_marker_text(const SessionRecord& record);
// An object in any member order, or an array of the three values; else unreadable.
PreviousMarker parse_session_marker(std::string_view text);
// Absent for a missing file; the error text when it cannot be read.
std::expected<PreviousMarker, std::string> read_session_marker(const std::filesystem::path& path);

struct MarkerWrite {
  PreviousMarker previous;
  std::optional<SessionRecord> written;  // this run's record, when it is on disk
};
// Failures log one WARN line and count as no previous marker.
MarkerWrite write_session_marker(std::int64_t started_ms);
// The same for the program at `executable`, which the record names.
MarkerWrite write_session_marker(std::int64_t started_ms, const std::filesystem::path& executable);
// Deletes the file only while it still holds this run's record.
void remove_session_marker(const SessionRecord& record);

// The check of how the previous run ended, on the thread tarvel-crash-report, when it ran
// with --recover or a marker was found. Its result: the run ended for lack of memory.
std::optional<std::shared_future<bool>> start_crash_check(const PreviousMarker& previous, bool recover,
                                                          std::int64_t started_ms);

}  // namespace tarvel::shell
