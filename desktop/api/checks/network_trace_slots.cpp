/*
 * Fills three callbacks of the environment: the exit check, the reading of another proxy program's
 * rules, and the route probe. The reading leaves its controller in a holder shared with the probe,
 * which takes it from there when it has live data and no route. A probe with a route object uses
 * that route's endpoint and expected exit instead, without an inspector.
 */
#include "desktop/api/checks/network_trace_slots.h"

#include <mutex>

#include "common/text/py_str.h"
#include "desktop/api/checks/trace_actions.h"
#include "desktop/checks/exit/network_trace.h"
#include "desktop/checks/trace/route_probe.h"
#include "desktop/checks/transport/network_check_env.h"
#include "desktop/import/system_proxy_owner.h"

namespace tarvel::api {

namespace {

// The controller of the last reading, kept for the route probe's inspector.
struct HeldController {
  // Guards only the pointer. The state behind it is const, and a probe goes on using its own
  // reference after the lock is released, even if a new reading replaces it.
  std::mutex mutex;
  std::shared_ptr<const checks::InspectorState> inspector;
};

// Read on each call and not once at install, so a probe sees the system proxy of that moment.
std::optional<checks::ProxyEndpoint> system_proxy_endpoint() {
  auto endpoint =
      imports::read_windows_proxy_settings([] { return checks::network_check_env()->system_proxy_settings(); });
  if (!endpoint) return std::nullopt;
  return checks::ProxyEndpoint{endpoint->host, endpoint->port};
}

}  // namespace

void install_network_trace_slots(DesktopApiEnvironment& environment, TunAdapterReading tun_adapters) {
  // Shared ownership, because the callbacks live on in the environment after this function
  // returns.
  auto held = std::make_shared<HeldController>();
  environment.run_exit_check = [tun_adapters = std::move(tun_adapters)](
                                   const std::map<std::uint16_t, std::string>& labels, bool smart_routing,
                                  std::uint16_t smart_port, bool core_running) -> std::expected<json::Value, AppError> {
    checks::ExitCheckInputs inputs;
    inputs.listeners = labels;
    inputs.tun_adapters = tun_adapters;
    // Left unset when smart routing is off, whatever port was passed.
    if (smart_routing) inputs.smart_port = smart_port;
    inputs.core_alive = core_running;
    return checks::run_exit_check(inputs);
  };
  environment.analyse_connection_rules =
      [held](const std::shared_ptr<imports::ProxySoftwareFinder>& finder, std::uint64_t pid,
             std::optional<std::uint64_t> port) -> std::expected<ProxySoftwareReading, AppError> {
    if (!finder) return std::unexpected(AppError::internal("no proxy software finder"));
    std::optional<std::uint16_t> proxy_port;
    // A port above 65535 is dropped, since the cast would wrap it: 70000 would become 4464.
    if (port && *port <= 65535) proxy_port = static_cast<std::uint16_t>(*port);
    auto trace = analyse_proxy_software_rules(*finder, static_cast<std::uint32_t>(pid), proxy_port);
    std::shared_ptr<const checks::InspectorState> inspector;
    if (trace && trace->controller) {
      auto state = std::make_shared<checks::InspectorState>();
      // Taken before the return below moves `proxies` out of the same context.
      state->proxies = trace->context;
      // The lambda keeps its own handle on the controller, so connections can still be listed once
      // `trace` is gone.
      state->list_connections = [controller = trace->controller]() -> std::expected<json::Array, std::string> {
        auto connections = controller->fetch_connections();
        if (!connections) return std::unexpected(connections.error().message);
        return std::move(*connections);
      };
      inspector = std::move(state);
    }
    {
      // Reached after a failed reading too. The pointer is null then, which drops the previous
      // controller, so a later probe does not inspect a program from an older reading.
      std::lock_guard lock(held->mutex);
      held->inspector = std::move(inspector);
    }
    if (!trace) return std::unexpected(trace.error());
    return ProxySoftwareReading{std::move(trace->analysis), std::move(trace->context.proxies)};
  };
  environment.probe_route_for_domain = [held](const json::Array& domains, const std::string& direct_ip,
                                              const std::string& proxy_ip, const json::Value&, const json::Value& route,
                                              const json::Value& live) -> std::expected<json::Value, AppError> {
    std::vector<std::string> texts;
    for (const auto& domain : domains) {
      if (domain.is_string()) texts.push_back(domain.as_string());
    }
    if (route.is_object()) {
      const json::Value* host = route.get("host");
      const json::Value* port = route.get("port");
      const json::Value* expected = route.get("expected");
      std::optional<checks::ProxyEndpoint> endpoint;
      // A missing or unusable host or port leaves the endpoint empty; the probe still runs and
      // does not fall back to the system proxy.
      if (host != nullptr && host->is_string() && port != nullptr && port->is_u64() && port->as_u64() <= 65535) {
        endpoint = checks::ProxyEndpoint{host->as_string(), static_cast<std::uint16_t>(port->as_u64())};
      }
      // The route's expected exit takes the place of `proxy_ip` in the comparison, as an empty
      // string when the route has none.
      std::string compared = expected != nullptr && expected->is_string() ? expected->as_string() : std::string();
      return checks::probe_route_for_domain(texts, direct_ip, compared, endpoint, nullptr);
    }
    std::shared_ptr<const checks::InspectorState> inspector;
    // A null `live` means no inspector, even while a controller is held.
    if (!live.is_null()) {
      std::lock_guard lock(held->mutex);
      inspector = held->inspector;
    }
    return checks::probe_route_for_domain(texts, direct_ip, proxy_ip, system_proxy_endpoint(), std::move(inspector));
  };
}

}  // namespace tarvel::api
