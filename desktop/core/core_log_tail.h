// Follows the running core's log and turns the connection errors it reports into
// exception events: the source a connection category, the reason a short error class.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/sys/process.h"
#include "common/text/regex.h"

namespace tarvel::core {

// The core's key=value log lines, with the groups time, level and text.
const text::Regex& core_line_pattern();

// "connection.tcp", "connection.udp", "connection.dns", "connection.tls", or none.
std::optional<std::string_view> connection_category(std::string_view lowered_message);
// "timeout", "connection_refused", ..., "connection_failed".
std::string_view core_error_kind(std::string_view lowered_detail, std::string_view category);

class CoreLogTail {
 public:
  static constexpr std::size_t kMaxLine = 32768;

  explicit CoreLogTail(sys::PipeEnd file) : file_(std::move(file)) {}

  // Reads to the end and classifies a last line without LF.
  void drain();

 private:
  friend bool read_core_log_tail(CoreLogTail& tail);
  friend void classify_core_error(CoreLogTail& tail);

  sys::PipeEnd file_;
  std::string line_;
};

// Up to 64 reads of 8 KiB; true when it stopped at that bound (more may be waiting).
bool read_core_log_tail(CoreLogTail& tail);
// Classifies the buffered line, records its event when there is one, empties the buffer.
void classify_core_error(CoreLogTail& tail);

}  // namespace tarvel::core
