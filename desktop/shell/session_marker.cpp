/*
 * Keeps the record of the running session on disk and judges the one left behind. A start reads
 * the old marker, replaces it with its own record and hands the old one to start_crash_check; an
 * orderly end removes the file if the record in it is still its own. The marker file is the only
 * state shared between runs, and it may be damaged or belong to another run, so every read sorts
 * it into absent, unreadable or a record.
 */
#include "desktop/shell/session_marker.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <limits>

#include "common/json/compact.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "common/sys/files.h"
#include "common/text/unicode.h"
#include "desktop/diagnostics/crash_detect.h"
#include "desktop/platform/executable_path.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::shell {

namespace {

constexpr std::string_view kTarget = "tarvel_lib::shell";

// Reads an integer whether the parser stored it as signed or unsigned. The unsigned value is
// compared with high before the cast, so it cannot wrap to a negative number; this needs a high
// that is not negative. With a high of 4294967295, the number 4294967296 gives nothing, as does
// 1.5, which is neither kind.
std::optional<std::int64_t> integer_of(const json::Value& value, std::int64_t low, std::int64_t high) {
  std::int64_t number = 0;
  if (value.is_i64()) {
    number = value.as_i64();
  } else if (value.is_u64() && value.as_u64() <= static_cast<std::uint64_t>(high)) {
    number = static_cast<std::int64_t>(value.as_u64());
  } else {
    return std::nullopt;
  }
  if (number < low || number > high) return std::nullopt;
  return number;
}

// Shared by both forms of the marker. A null pointer stands for a member that was not found; one
// bad value makes the whole marker unreadable, so no half-filled record gets out.
PreviousMarker record_from(const json::Value* pid, const json::Value* started, const json::Value* executable) {
  if (pid == nullptr || started == nullptr || executable == nullptr || !executable->is_string()) {
    return MarkerUnreadable{};
  }
  auto pid_number = integer_of(*pid, 0, std::numeric_limits<std::uint32_t>::max());
  auto started_number =
      integer_of(*started, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  if (!pid_number || !started_number) return MarkerUnreadable{};
  return SessionRecord{static_cast<std::uint32_t>(*pid_number), *started_number, executable->as_string()};
}

}  // namespace

std::filesystem::path session_marker_path() { return settings::data_dir() / "run" / "session.json"; }

std::string session_marker_text(const SessionRecord& record) {
  json::Value value(json::Object{{"pid", json::Value(record.pid)},
                                 {"started_ms", json::Value::i64(record.started_ms)},
                                 {"executable", json::Value(record.executable)}});
  return json::compact_json(value, {});
}

PreviousMarker parse_session_marker(std::string_view text) {
  auto parsed = json::parse_json_text(text);
  if (!parsed) return MarkerUnreadable{};
  if (parsed->is_object()) {
    const json::Object& object = parsed->as_object();
    return record_from(object.find("pid"), object.find("started_ms"), object.find("executable"));
  }
  // The size is checked before the indexing below, and an array of four values is refused too.
  if (parsed->is_array() && parsed->as_array().size() == 3) {
    const json::Array& items = parsed->as_array();
    return record_from(&items[0], &items[1], &items[2]);
  }
  return MarkerUnreadable{};
}

std::expected<PreviousMarker, std::string> read_session_marker(const std::filesystem::path& path) {
  // The marker is one short line; a file past this bound is no marker of ours.
  constexpr std::size_t kMarkerLimit = 64 * 1024;
  auto text = sys::read_file_limited(path.string(), kMarkerLimit);
  if (!text) {
    // A missing file is the normal case after an orderly end, not an error.
    if (text.error().kind() == sys::IoErrorKind::NotFound) return MarkerAbsent{};
    // Matches the message of the file reader word for word; if that text changes, an oversized
    // file turns into an error and stops the marker from being written.
    if (text.error().text() == "文件过大") return MarkerUnreadable{};
    return std::unexpected(text.error().text());
  }
  return parse_session_marker(*text);
}

namespace {

// Reports no previous marker, so without a recovery the caller starts no crash check.
MarkerWrite marker_not_written(std::string_view text) {
  log::warning(kTarget, fmt::format("无法记录桌面会话：{}", text));
  return MarkerWrite{MarkerAbsent{}, std::nullopt};
}

}  // namespace

MarkerWrite write_session_marker(std::int64_t started_ms) {
  auto executable = platform::running_executable_path();
  if (!executable) return marker_not_written(executable.error().message);
  return write_session_marker(started_ms, *executable);
}

MarkerWrite write_session_marker(std::int64_t started_ms, const std::filesystem::path& executable) {
  auto fail = marker_not_written;
  std::filesystem::path path = session_marker_path();
  if (auto made = sys::make_folders(path.parent_path().string(), 0700); !made) return fail(made.error().text());
  // Must happen before the replacement below, which destroys the last trace of the previous run. A
  // read error also stops here and leaves the file as it is.
  auto previous = read_session_marker(path);
  if (!previous) return fail(previous.error());
  // The record is JSON text, which holds UTF-8 only: raw bytes would make a marker that its
  // own reader refuses, and every later start would take the last run for a crash.
  if (!text::is_valid_utf8(executable.string())) return fail("path contains invalid UTF-8 characters");
  SessionRecord record{static_cast<std::uint32_t>(::getpid()), started_ms, executable.string()};
  // Only the user may read or write the file, since it names a process and a path.
  if (auto written = sys::replace_file(path.string(), session_marker_text(record), {0600, ".tmp"}); !written) {
    return fail(written.error().text());
  }
  return MarkerWrite{*previous, record};
}

void remove_session_marker(const SessionRecord& record) {
  std::filesystem::path path = session_marker_path();
  // Read again at the end of the run, because another start may have replaced the file since.
  auto current = read_session_marker(path);
  if (!current) {
    log::warning(kTarget, "无法清除桌面会话标记：" + current.error());
    return;
  }
  // Null for an absent or unreadable marker, which is left alone. Executables are compared as
  // paths, so /opt//Tarvel and /opt/Tarvel are the same program.
  const auto* found = std::get_if<SessionRecord>(&*current);
  // A successor that wrote its own record owns the file now.
  if (found == nullptr || found->pid != record.pid || found->started_ms != record.started_ms ||
      std::filesystem::path(found->executable) != std::filesystem::path(record.executable)) {
    return;
  }
  std::error_code error;
  // A file that is already gone returns false without an error and is not logged.
  if (!std::filesystem::remove(path, error) && error) {
    log::warning(kTarget, "无法清除桌面会话标记：" + error.message());
  }
}

std::optional<std::shared_future<bool>> start_crash_check(const PreviousMarker& previous, bool recover,
                                                          std::int64_t started_ms) {
  // An unreadable marker still gets a check: something was left behind, even if it cannot say by
  // whom.
  if (!recover && std::holds_alternative<MarkerAbsent>(previous)) return std::nullopt;
  // Keeps its default values when there is no readable record.
  diagnostics::PreviousRun run;
  if (const auto* found = std::get_if<SessionRecord>(&previous)) {
    run = {found->pid, found->started_ms, found->executable};
  }
  // A fault in the check reaches whoever waits on the answer.
  std::packaged_task<bool()> task([run, started_ms] { return diagnostics::detect_previous_crash(run, started_ms); });
  // Taken before the task is moved into the thread. The task holds its inputs by value, since the
  // detached thread can outlive this call.
  std::shared_future<bool> result = task.get_future().share();
  // The lambda is mutable because running a packaged task changes it. If no thread starts, the
  // caller gets no future, so nobody waits for an answer that cannot come.
  if (!sync::spawn_detached_named("tarvel-crash-report", [task = std::move(task)]() mutable { task(); })) {
    log::warning(kTarget, "上次 Tarvel 异常退出：原因未知");
    return std::nullopt;
  }
  return result;
}

}  // namespace tarvel::shell
