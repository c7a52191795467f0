// The core's log: one record per line on standard output,
// time="<RFC 3339 with fraction and offset>" level=<level> msg="<quoted text>".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::testcore {

enum class LogLevel { Debug, Info, Warning, Error, Silent };

// "debug", "info", "warning", "error", "silent"; anything else is no level.
std::optional<LogLevel> parse_log_level(std::string_view text);
std::string_view log_level_word(LogLevel level);

// The message between double quotes, with quotes, backslashes and control characters escaped.
std::string quote_message(std::string_view text);
std::string format_log_line(std::string_view time, LogLevel level, std::string_view message);
// Local time such as 2026-01-02T03:04:05.123456789+08:00.
std::string rfc3339_now();

void set_log_level(LogLevel level);
LogLevel current_log_level();
// Dropped when below the configured level; "silent" drops everything.
void log_message(LogLevel level, std::string_view message);
// Written whatever the configured level: refusals at start and validation results.
void log_always(LogLevel level, std::string_view message);
// Tests catch lines here instead of standard output; an empty function restores it.
void set_log_sink(std::function<void(const std::string& line)> sink);

}  // namespace tarvel::testcore
