// Answers the checks' own HTTPS client reads from outside services and nodes: the status
// line, the header block and a body in any framing, cut to a limit. The first byte picks
// the method and the limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/checks/transport/http_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace tarvel::checks;
  HttpConnection connection;
  connection.host = "fuzz.example";
  connection.method = (data[0] & 1) ? "HEAD" : "GET";
  std::uint64_t limit = (data[0] >> 1) * 97u;
  connection.read_buffer.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  auto response = read_response_head(connection);
  if (!response) return 0;
  if (response->status < 100 || response->status > 999) __builtin_trap();
  if (response->headers.size() > kMaxHeaders) __builtin_trap();
  auto body = read_body(*response, limit);
  if (body && body->size() > limit) __builtin_trap();
  return 0;
}
