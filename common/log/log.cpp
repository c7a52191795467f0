#include "common/log/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace tarvel::log {

namespace {

void stderr_sink(const Record& record) {
  std::string line = format_line(record);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

struct State {
  std::mutex mutex;
  Sink sink = stderr_sink;
};

// Never destroyed: detached threads may still log while the process ends.
State& state() {
  static State* s = new State;
  return *s;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Critical: return "CRITICAL";
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string target_text(std::string_view target) {
  constexpr std::string_view root = "tarvel_lib";
  std::string rest;
  if (target == root) return "tarvel";
  if (target.starts_with("tarvel_lib::")) {
    rest = "tarvel.";
    rest.append(target.substr(root.size() + 2));
  } else {
    rest = std::string(target);
  }
  replace_all(rest, "::", ".");
  return rest;
}

std::string format_line(const Record& r) {
  const sys::LocalTime& t = r.time;
  std::string line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03} {} {}: {}\n", t.year, t.month, t.day,
                                 t.hour, t.minute, t.second, t.millisecond, level_name(r.level),
                                 target_text(r.target), r.message);
  replace_all(line, "\r\n", "\n");
  replace_all(line, "\n", "\r\n");
  return line;
}

Sink set_sink(Sink sink) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Sink old = std::move(s.sink);
  s.sink = sink ? std::move(sink) : Sink(stderr_sink);
  return old;
}

bool enabled(Level level) { return level != Level::Debug && level != Level::Trace; }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  Record record{level, std::string(target), std::string(message), sys::local_now()};
  Sink sink;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    sink = s.sink;
  }
  sink(record);
}

}  // namespace tarvel::log

namespace tarvel {

void fatal(std::string_view text) {
  log::write(log::Level::Critical, "tarvel", text);
  std::abort();
}

}  // namespace tarvel
