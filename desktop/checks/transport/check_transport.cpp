/*
 * Runs check requests over HTTPS and picks which transport the calling thread uses. Each request
 * gets its own connection, which is opened lazily, may be shown to a callback once it stands, then
 * carries the head, the response and a capped body. An error at any stage returns at once as a
 * ProbeError. The transport in the thread's slot wins over a shared fallback that holds no state,
 * so threads can use the fallback together.
 */
#include "desktop/checks/transport/check_transport.h"

#include <cmath>
#include <limits>
#include <thread>

#include "common/sys/outside_endpoints.h"

namespace tarvel::checks {

namespace {

class DefaultTransport final : public CheckTransport {
 public:
  std::expected<ProbeResponse, ProbeError> request(const std::optional<ProxyEndpoint>& proxy, const std::string& host,
                                                   const std::string& path, const ProbeRequest& request) override {
    HttpConnection connection = open_http_connection(host, proxy, request.timeout);
    // Opening the connection does no network work, so the clock also covers connecting, the
    // handshake and the callback, up to the last body byte.
    auto start = std::chrono::steady_clock::now();
    if (request.on_connected) {
      // Connecting early fills local_port for the callback; without a callback, send_request
      // connects by itself.
      if (auto connected = connect_with_timeout(connection); !connected) return std::unexpected(connected.error());
      if (auto refused = request.on_connected(connection.local_port.value_or(0), host)) return std::unexpected(*refused);
    }
    Headers headers{{"User-Agent", request.user_agent.value_or(std::string(kCheckUserAgent))},
                    {"Accept", request.accept}};
    if (request.referer) headers.emplace_back("Referer", *request.referer);
    if (auto sent = send_request(connection, request.method, path, headers); !sent) return std::unexpected(sent.error());
    auto response = get_response(connection);
    if (!response) return std::unexpected(response.error());
    // Reading one byte past the limit tells a body that fits from one that is too long: with
    // max_bytes 100, a result of 101 bytes is refused. At the largest value, adding 1 would wrap
    // to 0 and read nothing.
    std::uint64_t limit = request.max_bytes == std::numeric_limits<std::uint64_t>::max() ? request.max_bytes
                                                                                         : request.max_bytes + 1;
    auto body = read_body(*response, limit);
    if (!body) return std::unexpected(body.error());
    if (body->size() > request.max_bytes) return std::unexpected(ProbeError::message("检测服务响应超过限制。"));
    ProbeResponse out;
    out.body = std::move(*body);
    out.status = response->status;
    out.elapsed_ms = elapsed_ms_of(std::chrono::steady_clock::now() - start);
    return out;
  }

  std::expected<VariationsAnswer, ProbeError> chrome_variations_country(
      const std::optional<ProxyEndpoint>& proxy) override {
    HttpConnection connection = open_http_connection(sys::check_host("variations"), proxy, 8.0);
    Headers headers{{"User-Agent", std::string(kCheckUserAgent)}, {"Cache-Control", "no-cache"}};
    if (auto sent = send_request(connection, "GET", kVariationsPath, headers); !sent) return std::unexpected(sent.error());
    auto response = get_response(connection);
    if (!response) return std::unexpected(response.error());
    return VariationsAnswer{response->status, joined_country(response->headers)};
  }

  void sleep(double seconds) override {
    // The negated test also turns away NaN, and the cap below keeps the wait within the clock's
    // integer range.
    if (!(seconds > 0)) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 1e9)));
  }
};

std::shared_ptr<CheckTransport>& thread_slot() {
  thread_local std::shared_ptr<CheckTransport> slot;
  return slot;
}

}  // namespace

std::shared_ptr<CheckTransport> check_transport() {
  if (const auto& installed = thread_slot()) return installed;
  static const std::shared_ptr<CheckTransport> fallback = std::make_shared<DefaultTransport>();
  return fallback;
}

ScopedCheckTransport::ScopedCheckTransport(std::shared_ptr<CheckTransport> transport)
    : previous_(std::exchange(thread_slot(), std::move(transport))) {}

// Guards must end on the thread that made them, and nested ones in reverse order, or the wrong
// transport is put back.
ScopedCheckTransport::~ScopedCheckTransport() { thread_slot() = std::move(previous_); }

std::int64_t elapsed_ms_of(std::chrono::nanoseconds span) {
  if (span.count() < 0) return 0;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  // 1,600,000 ns gives 0 s plus 0.0016 s, so 1.6 ms, which rounds to 2.
  double value = (static_cast<double>(seconds.count()) + static_cast<double>((span - seconds).count()) / 1e9) * 1000.0;
  double rounded = std::nearbyint(value);
  if (rounded >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rounded);
}

std::optional<std::string> joined_country(const Headers& headers) {
  std::optional<std::string> out;
  for (const auto& [name, value] : headers) {
    if (name.size() != 9) continue;
    bool same = true;
    for (std::size_t i = 0; i < 9; ++i) {
      char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
      same = same && c == "x-country"[i];
    }
    if (!same) continue;
    // A header with an empty value still yields a string, so it differs from no header at all.
    if (out) out->append(", ");
    else out.emplace();
    out->append(value);
  }
  return out;
}

}  // namespace tarvel::checks
