#include "testcore/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

namespace tarvel::testcore {
namespace {

std::atomic<LogLevel> g_level{LogLevel::Info};
std::mutex g_mutex;
std::function<void(const std::string&)> g_sink;

void emit(LogLevel level, std::string_view message) {
  std::lock_guard lock(g_mutex);
  std::string line = format_log_line(rfc3339_now(), level, message);
  if (g_sink) {
    g_sink(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view text) {
  if (text == "debug") return LogLevel::Debug;
  if (text == "info") return LogLevel::Info;
  if (text == "warning") return LogLevel::Warning;
  if (text == "error") return LogLevel::Error;
  if (text == "silent") return LogLevel::Silent;
  return std::nullopt;
}

std::string_view log_level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Silent: return "silent";
  }
  return "info";
}

// Length of the valid UTF-8 sequence at the start of s, or 0.
static std::size_t utf8_length(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  unsigned char d = static_cast<unsigned char>(s[1]);
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90)) return 0;
  return n;
}

std::string quote_message(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Valid UTF-8 stays as it is; stray bytes are written as escapes, never raw.
      std::size_t n = utf8_length(text.substr(i));
      if (n == 0) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out.append(text.substr(i, n));
        i += n - 1;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string format_log_line(std::string_view time, LogLevel level, std::string_view message) {
  return fmt::format("time=\"{}\" level={} msg={}", time, log_level_word(level), quote_message(message));
}

std::string rfc3339_now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  // Called under the log lock, so the shared result of localtime is safe here.
  static std::mutex time_mutex;
  std::lock_guard lock(time_mutex);
  std::tm tm = *std::localtime(&secs);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[8];
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::string z(zone);
  if (z.size() == 5) z = z.substr(0, 3) + ":" + z.substr(3);
  return fmt::format("{}.{:09d}{}", date, frac, z);
}

void set_log_level(LogLevel level) { g_level = level; }

LogLevel current_log_level() { return g_level.load(); }

void log_message(LogLevel level, std::string_view message) {
  LogLevel current = g_level;
  if (current == LogLevel::Silent || level < current) return;
  emit(level, message);
}

void log_always(LogLevel level, std::string_view message) { emit(level, message); }

void set_log_sink(std::function<void(const std::string& line)> sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

}  // namespace tarvel::testcore
