// The checks' own HTTPS client: one HTTP/1.1 request over TLS per connection, directly or
// through a local CONNECT proxy, with fixed bytes on the wire, per-read time-outs and
// bounded lines and headers. Nothing is pooled or retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/checks/transport/probe_error.h"

struct ssl_ctx_st;

namespace tarvel::checks {

struct ProxyEndpoint {
  std::string host;  // the callers use "127.0.0.1"
  std::uint16_t port = 0;
};

inline constexpr std::size_t kMaxHeaderLine = 65536;
inline constexpr std::size_t kMaxHeaders = 100;

struct HttpConnection {
  std::string host;
  std::string read_buffer;
  std::string method;
  std::optional<ProxyEndpoint> proxy;
  std::chrono::nanoseconds timeout{};
  // The port dialled directly and named in CONNECT: 443 but where a test build points it.
  std::uint16_t https_port = 443;
  std::optional<std::uint16_t> local_port;

  struct Stream;
  std::unique_ptr<Stream> stream;

  HttpConnection();
  ~HttpConnection();
  HttpConnection(HttpConnection&&) noexcept;
  HttpConnection& operator=(HttpConnection&&) noexcept;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  struct Framing {
    enum class Kind : std::uint8_t { Chunked, Fixed, UntilClose };
    Kind kind = Kind::UntilClose;
    std::uint64_t remaining = 0;  // Fixed: bytes still to come; Chunked: left in this chunk
    bool chunk_started = false;   // Chunked: the current chunk's size line was read
    bool finished = false;        // Chunked: the last chunk and its trailer were read
  };
  Framing framing;
  std::string reason;
  Headers headers;
  HttpConnection* connection = nullptr;
  std::uint16_t status = 0;
};

// The time-out is raised to at least 1 ms; the port is taken from the outside endpoints.
HttpConnection open_http_connection(std::string host, std::optional<ProxyEndpoint> proxy, double timeout_seconds);
std::expected<void, ProbeError> connect_with_timeout(HttpConnection& connection);
std::expected<void, ProbeError> send_request(HttpConnection& connection, std::string_view method,
                                             std::string_view path, const Headers& headers);
std::expected<HttpResponse, ProbeError> get_response(HttpConnection& connection);
// get_response without the connected check: the head is read from the read buffer and then
// the stream, where there is one (the fuzz target feeds the buffer alone).
std::expected<HttpResponse, ProbeError> read_response_head(HttpConnection& connection);
std::expected<std::string, ProbeError> read_body(HttpResponse& response, std::uint64_t max_bytes);

// A status line's status and trimmed reason; an empty line is a peer that closed unanswered.
std::expected<std::pair<std::uint16_t, std::string>, ProbeError> read_status_line(std::string_view line);

// Shared by every connection, built once: TLS 1.2 and 1.3, the built-in roots (or a test
// build's root file), no client certificate, no application protocol.
ssl_ctx_st* tls_client_config();

}  // namespace tarvel::checks
