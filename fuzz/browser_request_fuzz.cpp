#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "desktop/checks/browser/page_server.h"

// What reaches the check page server is outside input: whatever arrives, in whatever
// pieces, the request reader keeps its bounds, and a Content-Length is taken only in range.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvel;
  if (size == 0) return 0;
  // The first byte sets the size of the pieces the stream arrives in.
  const std::size_t piece = 1 + data[0] % 97;
  std::size_t at = 1;
  checks::RequestReader reader([&](char* out, std::size_t room) -> std::optional<std::size_t> {
    const std::size_t n = std::min({piece, room, size - at});
    std::memcpy(out, data + at, n);
    at += n;
    return n;
  });
  auto request = checks::read_check_request(reader);
  if (!request) {
    const int status = request.error();
    if (status != 400 && status != 414 && status != 431) __builtin_trap();
    return 0;
  }
  if (request->headers.size() > 100 || request->method.empty() || request->path.empty()) __builtin_trap();
  if (request->method.size() > 65536 || request->path.size() > 65536) __builtin_trap();
  auto length = checks::parse_content_length(request->header("content-length"));
  if (length) {
    if (*length < 1 || *length > 65536) __builtin_trap();
    auto body = reader.read_body(*length);
    if (body && body->size() != *length) __builtin_trap();
  } else if (length.error() != 400 && length.error() != 413) {
    __builtin_trap();
  }
  return 0;
}
