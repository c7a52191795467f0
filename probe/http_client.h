// A small HTTP/1.1 client for one server (the core's controller): GET with a deadline,
// cut short by a context, over a pool of kept-alive connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sys/socket.h"
#include "probe/context.h"

namespace probe {

struct httpResponse {
  int status = 0;
  std::string body;  // at most the limit the caller gave
};

struct httpFailure {
  bool timedOut = false;
  std::string text;
};

using httpHeaders = std::vector<std::pair<std::string, std::string>>;

// Where a "host:port" text points: an IP literal (an empty host is 127.0.0.1) and a port.
struct hostPort {
  std::string host;
  std::uint16_t port = 0;
};
std::expected<hostPort, std::string> splitHostPort(std::string_view address, std::uint16_t defaultPort = 0);

class httpClient {
 public:
  httpClient(std::string host, std::uint16_t port, std::size_t maxIdle, std::chrono::milliseconds overall)
      : host_(std::move(host)), port_(port), maxIdle_(maxIdle), overall_(overall) {}

  // GET of `target` (path and query); the deadline is also cut to the client's own limit.
  std::expected<httpResponse, httpFailure> get(const context& ctx, const std::string& target,
                                               const httpHeaders& headers, tarvel::sys::Deadline deadline,
                                               std::size_t bodyLimit);
  void closeIdle();

 private:
  tarvel::sys::Socket takeIdle();
  void giveBack(tarvel::sys::Socket s);

  std::string host_;
  std::uint16_t port_;
  std::size_t maxIdle_;
  std::chrono::milliseconds overall_;
  std::mutex mutex_;
  std::vector<tarvel::sys::Socket> idle_;
};

// Reads one HTTP answer head ("HTTP/1.x NNN ..." up to the empty line) from the socket; what
// followed the head stays in `rest`.
struct responseHead {
  int status = 0;
  std::int64_t contentLength = -1;
  bool chunked = false;
  bool close = false;
};
// The head's text up to, not including, the empty line.
std::expected<responseHead, std::string> parseResponseHead(std::string_view head);
// The first `limit` bytes of a chunked body and whether they are all there (or the body
// ended); nothing when the framing is broken.
std::optional<std::pair<std::string, bool>> chunkedPrefix(std::string_view raw, std::size_t limit);

std::expected<responseHead, tarvel::sys::NetError> readResponseHead(tarvel::sys::Socket& s, std::string& rest,
                                                                    tarvel::sys::Deadline deadline,
                                                                    std::size_t maxHead = 64 * 1024);

// Escapes a URL path segment: all but letters, digits and -._~$&+,:;=@ become %XX.
std::string pathEscape(std::string_view segment);
// Form encoding of one key or value: space becomes "+", all but letters, digits and -._~ become %XX.
std::string queryEscape(std::string_view text);

}  // namespace probe
