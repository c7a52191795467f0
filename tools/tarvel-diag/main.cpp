// tarvel-diag: the diagnostics subsystem from the shell for checks.
//
//   tarvel-diag session [--app-dir DIR]
//
// One JSON command {"op": ..., ...} per input line; one compact UTF-8 line per command, in
// order: {"ok":true,"value":V} or {"ok":false,"code":C,"error":T}. TARVEL_HOME is the data
// folder; DIR stands for the application folder (default: the folder above this tool's
// own). Standard error carries one line "exception <source> <reason>" per recorded event.
//
// Ops: init_logging; log {level, target, message} (error, warning, info, debug, trace);
// flush_log; clock {local: "YYYY-MM-DDTHH:MM:SS.mmm"} sets the session clock that the log,
// its roll-over and the exception events read (the real time without it); advance
// {seconds}; thread_failure {thread: NAME, "main" or null, message}: that thread throws
// std::runtime_error(message) uncaught, so the session ends through the failure hook with
// no reply; split_lines {text}; redact_text {text, addresses, secrets, short_words};
// redact_with_settings {text, addresses, secrets}; collect_secret_values {settings} ->
// sorted array; sorted_secret_values {values, short_words} -> [{text, whole_word}];
// mask_ip_text {text}; collect_exit_addresses {settings} -> sorted array;
// redacted_settings_json {settings}; record_exception {source, reason}; load_pending_exceptions;
// save_pending_exceptions; exception_events -> the queue in the file's member order;
// read_pending_exceptions {path}; export_diagnostics {path, settings?} -> the path;
// send_diagnostics {note, settings?}; environment_text; ports_json {settings?};
// py_int_of_value {value} -> the number or {"message": text}; read_log_tail {path};
// detect_previous_crash {pid, started_ms, executable?, now_ms} -> the boolean (the events
// go to the queue, the warning to the log).
// Without `settings` the bundle ops read the settings store of TARVEL_HOME.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "common/sys/clock.h"
#include "common/text/lines.h"
#include "desktop/diagnostics/app_log.h"
#include "desktop/diagnostics/bundle.h"
#include "desktop/diagnostics/crash_detect.h"
#include "desktop/diagnostics/diagnostics_upload.h"
#include "desktop/diagnostics/environment_report.h"
#include "desktop/diagnostics/diagnostics_clock.h"
#include "desktop/diagnostics/pending_exceptions.h"
#include "desktop/diagnostics/redacted_settings.h"
#include "desktop/diagnostics/redaction.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/settings_store.h"
#include "tools/tool-session/session.h"

namespace {

namespace fs = std::filesystem;
namespace json = tarvel::json;
namespace diagnostics = tarvel::diagnostics;
namespace settings = tarvel::settings;
using settings::AppError;
using Result = tarvel::tools::OpResult;
using tarvel::tools::member;
using tarvel::tools::text_member;

// The session clock: unset, the real clocks; set, a fixed reading that `advance` moves.
struct SessionClock {
  std::mutex mutex;
  std::optional<diagnostics::ClockReading> reading;
};

SessionClock& session_clock() {
  static SessionClock* c = new SessionClock;
  return *c;
}

std::set<std::string> text_set(const json::Value& list) {
  std::set<std::string> out;
  if (const json::Array* items = list.if_array()) {
    for (const json::Value& item : *items) {
      if (item.is_string()) out.insert(item.as_string());
    }
  }
  return out;
}

json::Value event_value(const settings::Event& event) {
  return json::Object{{"id", event.id},
                      {"at", json::Value::i64(event.at)},
                      {"source", event.source},
                      {"reason", event.reason},
                      {"count", json::Value::u64(event.count)}};
}

json::Value events_value(const std::vector<settings::Event>& events) {
  json::Array out;
  for (const settings::Event& event : events) out.push_back(event_value(event));
  return out;
}

// "YYYY-MM-DDTHH:MM:SS.mmm" in the local zone.
std::optional<std::chrono::system_clock::time_point> parse_local(const std::string& text) {
  int year, month, day, hour, minute, second, millisecond;
  char tail;
  if (text.size() != 23 || std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &year, &month, &day, &hour,
                                       &minute, &second, &millisecond, &tail) != 7) {
    return std::nullopt;
  }
  auto unix = tarvel::sys::local_time_to_unix(year, month, day, hour, minute, second);
  if (!unix) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(*unix) + std::chrono::milliseconds(millisecond));
}

tarvel::log::Level parse_level(const std::string& name, bool& known) {
  known = true;
  if (name == "error") return tarvel::log::Level::Error;
  if (name == "warning") return tarvel::log::Level::Warning;
  if (name == "info") return tarvel::log::Level::Info;
  if (name == "debug") return tarvel::log::Level::Debug;
  if (name == "trace") return tarvel::log::Level::Trace;
  known = false;
  return tarvel::log::Level::Info;
}

[[noreturn]] void fail_thread(const json::Value& command) {
  std::string message = text_member(command, "message");
  const json::Value& thread = member(command, "thread");
  if (thread.is_string() && thread.as_string() == "main") throw std::runtime_error(message);
  // A plain thread, named by hand: the named threads' guard would keep the fault from the hook.
  std::string name = thread.is_string() ? thread.as_string() : std::string();
  std::thread([message, name] {
    if (!name.empty()) tarvel::sync::set_current_thread_name(name);
    throw std::runtime_error(message);
  }).join();
  // The failure hook ends the process before this point.
  std::abort();
}

// The command's `settings`, else the store's document.
std::expected<json::Value, AppError> settings_of(const json::Value& command) {
  if (const json::Value* given = command.get("settings")) return *given;
  auto loaded = settings::load_settings_file();
  if (!loaded) return std::unexpected(loaded.error().app_error());
  return *loaded;
}

const tarvel::tools::OpTable& operations() {
  static const tarvel::tools::OpTable ops = {
      // Never answers: the failure hook ends the session.
      {"thread_failure", [](const json::Value& c) -> Result { fail_thread(c); }},
      {"init_logging", [](const json::Value&) -> Result {
         diagnostics::init_logging();
         return json::Value();
       }},
      {"log", [](const json::Value& c) -> Result {
         bool known = false;
         tarvel::log::Level level = parse_level(text_member(c, "level"), known);
         if (!known) return std::unexpected(AppError::refused("unknown level: " + text_member(c, "level")));
         tarvel::log::write(level, text_member(c, "target"), text_member(c, "message"));
         return json::Value();
       }},
      {"flush_log", [](const json::Value&) -> Result {
         diagnostics::flush_log();
         return json::Value();
       }},
      {"clock", [](const json::Value& c) -> Result {
         auto at = parse_local(text_member(c, "local"));
         if (!at) return std::unexpected(AppError::refused("bad local time: " + text_member(c, "local")));
         SessionClock& clock = session_clock();
         std::lock_guard lock(clock.mutex);
         // The monotonic reading keeps moving forward across settings of the clock.
         auto steady = clock.reading ? clock.reading->steady : std::chrono::steady_clock::now();
         if (clock.reading && *at > clock.reading->system) steady += *at - clock.reading->system;
         clock.reading = diagnostics::ClockReading{*at, steady};
         return json::Value();
       }},
      {"advance", [](const json::Value& c) -> Result {
         const json::Value& seconds = member(c, "seconds");
         if (!seconds.is_number()) return std::unexpected(AppError::refused("seconds must be a number"));
         double s = seconds.is_double() ? seconds.as_double()
                                        : seconds.is_u64() ? static_cast<double>(seconds.as_u64())
                                                           : static_cast<double>(seconds.as_i64());
         auto step = std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(s));
         SessionClock& clock = session_clock();
         std::lock_guard lock(clock.mutex);
         if (!clock.reading) {
           clock.reading = diagnostics::ClockReading{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
         }
         clock.reading->system += step;
         clock.reading->steady += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step);
         return json::Value();
       }},
      {"split_lines", [](const json::Value& c) -> Result {
         json::Array out;
         for (std::string& line : tarvel::text::split_lines(text_member(c, "text"))) out.emplace_back(std::move(line));
         return out;
       }},
      {"redact_text", [](const json::Value& c) -> Result {
         bool short_words = member(c, "short_words").truthy();
         return json::Value(diagnostics::redact_text(
             text_member(c, "text"), diagnostics::sorted_secret_values(text_set(member(c, "addresses")), short_words),
             diagnostics::sorted_secret_values(text_set(member(c, "secrets")), short_words)));
       }},
      {"redact_with_settings", [](const json::Value& c) -> Result {
         return json::Value(diagnostics::redact_with_settings(text_member(c, "text"), text_set(member(c, "addresses")),
                                                              text_set(member(c, "secrets"))));
       }},
      {"collect_secret_values", [](const json::Value& c) -> Result {
         json::Array out;
         for (const std::string& value : diagnostics::collect_secret_values(member(c, "settings"))) out.emplace_back(value);
         return out;
       }},
      {"sorted_secret_values", [](const json::Value& c) -> Result {
         json::Array out;
         for (const auto& value :
              diagnostics::sorted_secret_values(text_set(member(c, "values")), member(c, "short_words").truthy())) {
           out.emplace_back(json::Object{{"text", value.text}, {"whole_word", value.whole_word}});
         }
         return out;
       }},
      {"mask_ip_text", [](const json::Value& c) -> Result {
         return json::Value(diagnostics::mask_ip_text(text_member(c, "text")));
       }},
      {"collect_exit_addresses", [](const json::Value& c) -> Result {
         json::Array out;
         for (const std::string& address : diagnostics::collect_exit_addresses(member(c, "settings"))) {
           out.emplace_back(address);
         }
         return out;
       }},
      {"redacted_settings_json", [](const json::Value& c) -> Result {
         return diagnostics::redacted_settings_json(member(c, "settings"));
       }},
      {"record_exception", [](const json::Value& c) -> Result {
         std::string source = text_member(c, "source");
         std::string reason = text_member(c, "reason");
         settings::record_exception(source, reason);
         std::cerr << "exception " << source << " " << reason << std::endl;
         return json::Value();
       }},
      {"load_pending_exceptions", [](const json::Value&) -> Result {
         diagnostics::load_pending_exceptions();
         return json::Value();
       }},
      {"save_pending_exceptions", [](const json::Value&) -> Result {
         diagnostics::save_pending_exceptions();
         return json::Value();
       }},
      {"exception_events", [](const json::Value&) -> Result { return events_value(settings::exception_events()); }},
      {"read_pending_exceptions", [](const json::Value& c) -> Result {
         return events_value(diagnostics::read_pending_exceptions(text_member(c, "path")));
       }},
      {"export_diagnostics", [](const json::Value& c) -> Result {
         auto document = settings_of(c);
         if (!document) return std::unexpected(document.error());
         auto written = diagnostics::export_diagnostics(text_member(c, "path"), *document);
         if (!written) return std::unexpected(written.error());
         return json::Value(written->string());
       }},
      {"send_diagnostics", [](const json::Value& c) -> Result {
         auto document = settings_of(c);
         if (!document) return std::unexpected(document.error());
         return diagnostics::send_diagnostics(*document, text_member(c, "note"));
       }},
      {"detect_previous_crash", [](const json::Value& c) -> Result {
         auto integer = [&c](std::string_view key) {
           const json::Value& v = member(c, key);
           return v.is_i64() ? v.as_i64() : v.is_u64() ? static_cast<std::int64_t>(v.as_u64()) : std::int64_t{0};
         };
         diagnostics::PreviousRun run;
         run.pid = static_cast<std::uint32_t>(integer("pid"));
         run.started_ms = integer("started_ms");
         if (member(c, "executable").is_string()) run.executable = text_member(c, "executable");
         return json::Value(diagnostics::detect_previous_crash(run, integer("now_ms")));
       }},
      {"environment_text", [](const json::Value&) -> Result { return json::Value(diagnostics::environment_text()); }},
      {"ports_json", [](const json::Value& c) -> Result {
         auto document = settings_of(c);
         if (!document) return std::unexpected(document.error());
         return diagnostics::ports_json(*document, [](std::string_view text) { return std::string(text); });
       }},
      {"py_int_of_value", [](const json::Value& c) -> Result {
         auto number = diagnostics::py_int_of_value(member(c, "value"));
         if (auto* message = std::get_if<std::string>(&number)) return json::Object{{"message", *message}};
         return json::Value::i64(std::get<std::int64_t>(number));
       }},
      {"read_log_tail", [](const json::Value& c) -> Result {
         auto tail = diagnostics::read_log_tail(text_member(c, "path"));
         if (!tail) return std::unexpected(AppError::io(tail.error()));
         return json::Value(*tail);
       }},
  };
  return ops;
}


}  // namespace

int main(int argc, char** argv) {
  auto app_dir = tarvel::tools::session_app_dir(argc, argv, "tarvel-diag");
  if (!app_dir) return 2;
  settings::set_process_app_dir(*app_dir);
  diagnostics::set_diagnostics_clock([] {
    SessionClock& clock = session_clock();
    std::lock_guard lock(clock.mutex);
    if (clock.reading) return *clock.reading;
    return diagnostics::ClockReading{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  });
  tarvel::tools::run_session(operations());
  return 0;
}
