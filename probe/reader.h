// Reading command lines from standard input: a growing buffer up to 32 MiB per line.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "probe/protocol.h"

namespace probe {

// A source of bytes that another thread can cut short.
class input {
 public:
  virtual ~input() = default;
  // Up to `size` bytes; 0 at the end of the input. An error carries the system's text.
  virtual std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) = 0;
  // Makes a read that blocks now, and every later one, return the end of the input.
  virtual void interrupt() = 0;
};

// Over a stream that never blocks for long (a string stream, a file).
class streamInput : public input {
 public:
  explicit streamInput(std::istream& in) : in_(in) {}
  std::expected<std::size_t, std::string> read(char* buffer, std::size_t size) override;
  void interrupt() override;

 private:
  std::istream& in_;
  std::atomic<bool> interrupted_{false};
};

// The process's standard input.
std::unique_ptr<input> standardInput();

inline constexpr std::size_t initialLineBuffer = 65536;
inline constexpr std::size_t maxLineBuffer = 33554432;

class lineReader {
 public:
  explicit lineReader(input& in, std::size_t maxBuffer = maxLineBuffer) : in_(in), max_(maxBuffer) {}

  enum class status { line, end, failed };
  // The next line without LF and without a CR directly before it, valid until the next call.
  status next(std::string_view& line);

 private:
  input& in_;
  std::size_t max_;
  std::string buffer_;
  std::size_t start_ = 0;  // first byte of the unread part
  std::size_t end_ = 0;    // one past the last byte read
  bool eof_ = false;
  bool failed_ = false;
};

// What the reader hands to the loop: a command, or a ready-made error event.
struct scanned {
  std::optional<command> cmd;
  event failure;
};

// One input line as the loop sees it.
scanned scanLine(std::string_view line);

}  // namespace probe
