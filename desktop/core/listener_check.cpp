/*
 * Runs a route check through a short-lived core with one listener. The implementation that starts
 * the core and does the check sits in a process-wide slot behind a mutex, and a refusing one fills
 * the slot until another is installed. check_via_listener prepares the configuration, starts the
 * core, runs the check and ends the core, in that order; a failure before the check returns at
 * once.
 */
#include "desktop/core/listener_check.h"

#include <mutex>

#include "common/sys/socket.h"
#include "desktop/core/core_process.h"

namespace tarvel::core {

namespace {

class NoListenerChecks : public ListenerChecks {
 public:
  // Refusing here is enough to stop check_via_listener, which returns this error and never gets to
  // check_route_exit.
  std::expected<std::unique_ptr<ListenCore>, AppError> start_listen_core(const json::Value&, std::uint16_t) override {
    return std::unexpected(AppError::refused("临时测试内核未能启动，请检查内核或本机端口。"));
  }
  std::expected<json::Value, AppError> check_route_exit(const json::Value&, const json::Value&, const json::Value&, double,
                                                        const std::optional<ListenerController>&) override {
    return json::Value();
  }
};

// Allocated once and not deleted, so the mutex and the slot stay usable while other static objects
// are destroyed at exit.
std::mutex& checks_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<ListenerChecks>& checks_slot() {
  static auto* slot = new std::shared_ptr<ListenerChecks>(std::make_shared<NoListenerChecks>());
  return *slot;
}

AppError socket_failure(const sys::NetError& error) { return AppError::io(sys::system_error_of(error)); }

}  // namespace

// A null pointer puts the refusing implementation back, so the slot is never empty and callers can
// dereference it.
void install_listener_checks(std::shared_ptr<ListenerChecks> checks) {
  std::lock_guard lock(checks_mutex());
  checks_slot() = checks ? std::move(checks) : std::make_shared<NoListenerChecks>();
}

// Returns a shared copy taken under the lock, so an implementation in use lives on when another is
// installed meanwhile.
std::shared_ptr<ListenerChecks> listener_checks() {
  std::lock_guard lock(checks_mutex());
  return checks_slot();
}

std::expected<std::uint16_t, AppError> controller_port_avoiding(std::uint16_t avoid) {
  // Port 0 lets the system choose. If avoid is 7000 and the system hands out 7000, the second bind
  // must give another number.
  auto first = sys::Listener::bind("127.0.0.1", 0);
  if (!first) return std::unexpected(socket_failure(first.error()));
  if (first->port() != avoid) return first->port();
  // The first one stays open while the second is taken, so the two differ.
  auto second = sys::Listener::bind("127.0.0.1", 0);
  if (!second) return std::unexpected(socket_failure(second.error()));
  return second->port();
}

std::expected<json::Value, AppError> check_via_listener(ListenerChecks& checks, const json::Value& context,
                                                        json::Value config, std::uint16_t port,
                                                        const json::Value& args, bool controller_wanted) {
  std::optional<ListenerController> controller;
  if (controller_wanted) {
    auto controller_port = controller_port_avoiding(port);
    if (!controller_port) return std::unexpected(controller_port.error());
    std::string secret = new_controller_secret();
    // A configuration that is no object gets no controller keys, yet the check is still handed the
    // endpoint.
    if (json::Object* object = config.if_object()) {
      object->set("external-controller", json::Value("127.0.0.1:" + std::to_string(*controller_port)));
      object->set("secret", json::Value(secret));
      object->set("unified-delay", json::Value(true));
    }
    // Only the first listener is looked at; a missing or non-text proxy leaves the name empty.
    std::string proxy;
    if (const json::Value* listeners = config.get("listeners"); listeners != nullptr && listeners->is_array() &&
                                                                !listeners->as_array().empty()) {
      const json::Value* named = listeners->as_array().front().get("proxy");
      if (named != nullptr && named->is_string()) proxy = named->as_string();
    }
    controller = ListenerController{ControllerEndpoint{secret, *controller_port}, proxy};
  }
  auto core = checks.start_listen_core(config, port);
  if (!core) return std::unexpected(core.error());
  json::Value route(json::Object{{"port", json::Value(static_cast<std::uint64_t>(port))}});
  auto result = checks.check_route_exit(context, route, args, 5.0, controller);
  // Ends the core before returning, for a failed check as for a successful one.
  core->reset();
  return result;
}

std::expected<json::Value, AppError> check_via_listener(const json::Value& context, json::Value config,
                                                        std::uint16_t port, const json::Value& args,
                                                        bool controller_wanted) {
  // The shared pointer returned here lives until the call is over, which keeps the implementation
  // alive during the check.
  return check_via_listener(*listener_checks(), context, std::move(config), port, args, controller_wanted);
}

}  // namespace tarvel::core
