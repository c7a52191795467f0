// Frames on the pipe, both ways: a 4-byte little-endian length N (1 to 16 MiB) and N bytes
// of one JSON value.
#pragma once

#include <cstddef>
#include <string>

#include "service/error.h"
#include "service/json.h"
#include "service/request.h"

namespace service {

constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;

// A connection's two directions; a read of 0 bytes never succeeds (it is an error).
class stream {
 public:
  virtual ~stream() = default;
  virtual Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
  virtual Result<std::size_t> Write(const char* data, std::size_t size) = 0;
};

// The next frame's body, read into a buffer of exactly its announced size.
Result<std::string> readFrameBody(stream& in);
Result<request> readFrame(stream& in);
Result<void> writeFrame(stream& out, const Value& value);

}  // namespace service
