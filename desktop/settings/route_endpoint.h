// The key that tells whether a route's endpoint is still the one a stored state was
// made for: its name, its port, the core's controller and the route generation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::settings {

// What the session of a core that the TUN service runs offers its callers: one request
// {"op": op, payload members} over the session's connection and its reply value.
class ServiceSessionCalls {
 public:
  virtual ~ServiceSessionCalls() = default;
  virtual std::expected<json::Value, AppError> session_request(std::string_view op, const json::Object& payload) = 0;
};

struct ControllerEndpoint;
// The same kind, the same loopback port or the same TUN service session (by identity), and
// the same secret bytes.
bool same_route_endpoint(const ControllerEndpoint& a, const ControllerEndpoint& b);

// How to reach the running core's controller: its secret and a loopback port, or the TUN
// service session the calls pass through (compared by identity).
struct ControllerEndpoint {
  using Session = std::shared_ptr<ServiceSessionCalls>;

  std::string secret;
  std::variant<std::uint16_t, Session> target;

  friend bool operator==(const ControllerEndpoint& a, const ControllerEndpoint& b) { return same_route_endpoint(a, b); }
};

inline bool same_route_endpoint(const ControllerEndpoint& a, const ControllerEndpoint& b) {
  return a.secret == b.secret && a.target == b.target;
}

struct RouteEndpoint {
  std::string name;
  std::optional<ControllerEndpoint> endpoint;
  std::uint64_t generation = 0;
  std::uint16_t port = 0;

  // Controllers both absent, or both present and the same by `same_route_endpoint`.
  friend bool operator==(const RouteEndpoint& a, const RouteEndpoint& b) {
    if (a.name != b.name || a.generation != b.generation || a.port != b.port) return false;
    if (!a.endpoint || !b.endpoint) return !a.endpoint && !b.endpoint;
    return same_route_endpoint(*a.endpoint, *b.endpoint);
  }
};

// From the route and the two readings of the application state: the engine's endpoint
// (none when no core runs) and the route generation. Fails with the port's message.
std::expected<RouteEndpoint, std::string> route_endpoint(const json::Value& route,
                                                         std::optional<ControllerEndpoint> endpoint,
                                                         std::uint64_t generation);

}  // namespace tarvel::settings
