// The one road by which checks reach outside services: a request, the Chrome variations
// country and sleeping. A process-wide default does the real work; a thread may install
// its own transport in its place, and every check asks for the current one each time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/checks/transport/http_probe.h"
#include "desktop/checks/transport/probe_error.h"

namespace tarvel::checks {

inline constexpr std::string_view kCheckUserAgent = "Tarvel-Network-Check/1";
inline constexpr std::string_view kVariationsPath = "/chrome-variations/seed?osname=win&channel=stable";

struct ProbeRequest {
  std::string method = "GET";
  std::string accept;
  std::uint64_t max_bytes = 0;
  std::optional<std::string> user_agent;
  std::optional<std::string> referer;
  // Called once the connection stands, before any request byte is written, with the local
  // port (0 when the platform cannot tell) and the host; an error it returns ends the request.
  std::function<std::optional<ProbeError>(std::uint16_t local_port, const std::string& host)> on_connected;
  double timeout = 10.0;
};

struct ProbeResponse {
  std::string body;
  std::uint16_t status = 0;
  std::int64_t elapsed_ms = 0;
};

struct VariationsAnswer {
  std::uint16_t status = 0;
  std::optional<std::string> country;
};

class CheckTransport {
 public:
  virtual ~CheckTransport() = default;
  virtual std::expected<ProbeResponse, ProbeError> request(const std::optional<ProxyEndpoint>& proxy,
                                                           const std::string& host, const std::string& path,
                                                           const ProbeRequest& request) = 0;
  virtual std::expected<VariationsAnswer, ProbeError> chrome_variations_country(
      const std::optional<ProxyEndpoint>& proxy) = 0;
  virtual void sleep(double seconds) = 0;
};

// The transport installed for this thread, else the process-wide default.
std::shared_ptr<CheckTransport> check_transport();

// Puts `transport` in this thread's slot for the guard's lifetime, then restores what was there.
class ScopedCheckTransport {
 public:
  explicit ScopedCheckTransport(std::shared_ptr<CheckTransport> transport);
  ~ScopedCheckTransport();
  ScopedCheckTransport(const ScopedCheckTransport&) = delete;
  ScopedCheckTransport& operator=(const ScopedCheckTransport&) = delete;

 private:
  std::shared_ptr<CheckTransport> previous_;
};

// Milliseconds of a measured span, to the nearest with ties to even; 0 for a negative span.
std::int64_t elapsed_ms_of(std::chrono::nanoseconds span);

// The values of every `x-country` header in order, joined with ", "; none without one.
std::optional<std::string> joined_country(const Headers& headers);

}  // namespace tarvel::checks
