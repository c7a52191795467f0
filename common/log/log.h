// The process-wide logger: records of a level, a target and a message, laid out as
// Python's logging writes them, handed to one replaceable sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/sys/clock.h"

namespace tarvel::log {

enum class Level { Critical, Error, Warning, Info, Debug, Trace };

struct Record {
  Level level;
  std::string target;
  std::string message;
  sys::LocalTime time;
};

// "ERROR", "WARNING", "INFO", "CRITICAL"; debug and trace never reach a line.
std::string_view level_name(Level level);

// `tarvel_lib` -> "tarvel"; `tarvel_lib::a::b` -> "tarvel.a.b"; otherwise "::" -> ".".
std::string target_text(std::string_view target);

// One record as it stands in the file: time, level, target, message, CR LF line ends.
std::string format_line(const Record& record);

using Sink = std::function<void(const Record&)>;

// Replaces the sink and returns the one it replaced. The default writes lines to stderr.
Sink set_sink(Sink sink);

// Records below info are dropped before any text is built.
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warning(std::string_view target, std::string_view message) { write(Level::Warning, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }

}  // namespace tarvel::log

namespace tarvel {
// A programming fault (a pattern that does not compile, a failed random source): logs and aborts.
[[noreturn]] void fatal(std::string_view text);
}  // namespace tarvel
