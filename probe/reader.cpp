#include "probe/reader.h"

#include <algorithm>
#include <cstring>

namespace probe {

std::expected<std::size_t, std::string> streamInput::read(char* buffer, std::size_t size) {
  if (interrupted_.load()) return 0;
  in_.read(buffer, static_cast<std::streamsize>(size));
  std::streamsize n = in_.gcount();
  if (n == 0 && in_.bad()) return std::unexpected(std::string("read failed"));
  return static_cast<std::size_t>(n);
}

void streamInput::interrupt() { interrupted_.store(true); }

lineReader::status lineReader::next(std::string_view& line) {
  if (failed_) return status::failed;
  std::size_t scanned = start_;
  while (true) {
    if (const void* lf = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned)) {
      std::size_t at = static_cast<const char*>(lf) - buffer_.data();
      std::size_t len = at - start_;
      if (len > 0 && buffer_[at - 1] == '\r') --len;
      line = std::string_view(buffer_.data() + start_, len);
      start_ = at + 1;
      return status::line;
    }
    scanned = end_;
    if (eof_) {
      if (start_ == end_) return status::end;
      std::size_t len = end_ - start_;
      if (buffer_[end_ - 1] == '\r') --len;
      line = std::string_view(buffer_.data() + start_, len);
      start_ = end_;
      return status::line;
    }
    // Room for more: move the partial line to the front, then grow by doubling.
    if (start_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned -= start_;
      start_ = 0;
    }
    if (end_ == buffer_.size()) {
      if (buffer_.size() >= max_) {
        failed_ = true;
        return status::failed;
      }
      std::size_t size = buffer_.empty() ? std::min(initialLineBuffer, max_) : std::min(buffer_.size() * 2, max_);
      buffer_.resize(size);
    }
    auto n = in_.read(buffer_.data() + end_, buffer_.size() - end_);
    if (!n) {
      failed_ = true;
      return status::failed;
    }
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

scanned scanLine(std::string_view line) {
  scanned s;
  s.cmd = decodeCommand(line);
  if (!s.cmd) s.failure = event::error(partialID(line), textMalformed);
  return s;
}

}  // namespace probe
