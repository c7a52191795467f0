// A route checked through a temporary single-listener core, optionally with a controller
// of its own so that the check can measure the proxy's delay through it. Starting that
// core and the check itself belong to the route checks, which install them here.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::core {

using settings::AppError;
using settings::ControllerEndpoint;

// The running temporary core; releasing the handle ends it.
class ListenCore {
 public:
  virtual ~ListenCore() = default;
};

// The listener core's controller and the proxy its listener uses.
struct ListenerController {
  ControllerEndpoint endpoint;
  std::string proxy;
};

class ListenerChecks {
 public:
  virtual ~ListenerChecks() = default;
  virtual std::expected<std::unique_ptr<ListenCore>, AppError> start_listen_core(const json::Value& config,
                                                                                std::uint16_t port) = 0;
  // The route check result, or the check's failure; `route` is {"port": listener port}.
  virtual std::expected<json::Value, AppError> check_route_exit(const json::Value& context, const json::Value& route,
                                                                const json::Value& args, double seconds,
                                                                const std::optional<ListenerController>& controller) = 0;
};

// The process-wide implementation; until the route checks install theirs, starting a
// listener core fails.
void install_listener_checks(std::shared_ptr<ListenerChecks> checks);
std::shared_ptr<ListenerChecks> listener_checks();

// Copies `config`, adds the controller when wanted, starts the listener core, runs the
// check with 5 seconds, and ends the core whatever the check's outcome.
std::expected<json::Value, AppError> check_via_listener(const json::Value& context, json::Value config,
                                                        std::uint16_t port, const json::Value& args,
                                                        bool controller_wanted);
std::expected<json::Value, AppError> check_via_listener(ListenerChecks& checks, const json::Value& context,
                                                        json::Value config, std::uint16_t port,
                                                        const json::Value& args, bool controller_wanted);

// A loopback port the system hands out that is not `avoid`.
std::expected<std::uint16_t, AppError> controller_port_avoiding(std::uint16_t avoid);

}  // namespace tarvel::core
