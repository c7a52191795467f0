// The checks' view of the machine (default adapter, port owners, Windows proxy setting,
// outbound address) and the two measuring probes they repeat on many threads: the public
// address as the IP-echo services see it, and a CDN trace. A process-wide default does the
// real work; a thread may install its own environment in its place.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "common/sys/adapters.h"
#include "desktop/checks/transport/http_probe.h"
#include "desktop/platform/port_owners.h"
#include "desktop/settings/app_error.h"

namespace tarvel::checks {

inline constexpr std::string_view kTraceUserAgent = "Tarvel-Network-Trace/1";

// Asked while a trace connection is still open: how the proxy core routed it.
using TraceInspector = std::function<std::expected<json::Value, std::string>(std::uint16_t local_port, const std::string& host)>;

class NetworkCheckEnv {
 public:
  virtual ~NetworkCheckEnv() = default;
  // The default route's adapter name and its driver description.
  virtual std::expected<std::pair<std::string, std::string>, settings::AppError> default_route_adapter();
  virtual std::expected<std::vector<platform::PortOwner>, settings::AppError> tcp_port_owner(
      const std::vector<std::uint16_t>& ports);
  // {"enabled", "server", "pac"}.
  virtual std::expected<json::Value, settings::AppError> system_proxy_settings();
  virtual std::string outbound_local_address(const std::string& adapter);
  // The IPv4 routes, then the IPv6 routes, as the tables list them; a table that cannot be
  // read adds none.
  virtual std::vector<sys::RouteRow> system_routes();
  // {ok, ip, latency, service} from the first IPv4 echo service that answers, else {ok, error}.
  virtual json::Value direct_public_ip(const std::optional<ProxyEndpoint>& proxy);
  // The canonical address text one echo service answers.
  virtual std::expected<std::string, ProbeError> echo_public_ip(const std::string& host,
                                                               const std::optional<ProxyEndpoint>& proxy);
  // {ok, status, latency[, ip, loc, colo][, clash]}, or {ok: false, error}.
  virtual json::Value cdn_trace(const std::string& host, const std::optional<ProxyEndpoint>& proxy,
                                const TraceInspector* inspector);
  // {country_code, location, operator} or {}; never fails.
  virtual json::Value ip_location(const std::optional<ProxyEndpoint>& proxy, const std::string& address);
};

std::shared_ptr<NetworkCheckEnv> network_check_env();

class ScopedNetworkCheckEnv {
 public:
  explicit ScopedNetworkCheckEnv(std::shared_ptr<NetworkCheckEnv> env);
  ~ScopedNetworkCheckEnv();
  ScopedNetworkCheckEnv(const ScopedNetworkCheckEnv&) = delete;
  ScopedNetworkCheckEnv& operator=(const ScopedNetworkCheckEnv&) = delete;

 private:
  std::shared_ptr<NetworkCheckEnv> previous_;
};

}  // namespace tarvel::checks
