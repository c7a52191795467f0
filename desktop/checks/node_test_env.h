// The one road of the node, chain and route checks (and the exit guard's probe and the
// exit sampling fallback) to the core, the probe helper and the network. A process-wide
// default does the real work; a thread may install its own environment in its place.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/checks/transport/http_probe.h"
#include "desktop/checks/transport/probe_error.h"
#include "desktop/core/listener_check.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::checks {

// A core's controller and the proxy (or group) inside it whose delay is measured.
using DelayTarget = core::ListenerController;

struct Probe204 {
  std::uint16_t status = 0;
  double seconds = 0;
};

// The operations in their fixed order; each default is the real one.
class NodeTestEnv {
 public:
  virtual ~NodeTestEnv() = default;
  // The core executable is a regular file (a symbolic link does not count).
  virtual bool core_present();
  // A core listening on `port` with `config`, run through a probe helper of its own for as
  // long as the returned guard lives.
  virtual std::expected<std::unique_ptr<core::ListenCore>, settings::AppError> start_listen_core(const json::Value& config,
                                                                                               std::uint16_t port);
  // The echo service's answer text through 127.0.0.1:port; a failed request is an I/O
  // failure, a bad answer a refusal.
  virtual std::expected<std::string, settings::AppError> public_ip_via_port(std::uint16_t port, const std::string& host,
                                                                             double timeout_seconds);
  virtual std::string default_probe_url();
  virtual std::expected<std::uint64_t, settings::AppError> controller_delay(const settings::ControllerEndpoint& endpoint,
                                                                            std::string_view proxy, std::string_view url);
  // Against the primary probe URL, else the secondary; none when both fail.
  virtual std::optional<std::uint64_t> proxy_delay(const DelayTarget& target);
  virtual std::expected<Probe204, ProbeError> probe_204_via_port(std::uint16_t port, double timeout_seconds);
  // The comparison page's result object for `side` ("cn" or "google"), without retry.
  virtual std::expected<json::Value, std::string> loopback_split_exit(std::uint16_t port, const std::string& side);
  virtual std::expected<json::Value, std::string> loopback_exit_geo(std::uint16_t port);
  // {ok, ip, latency, service} from the first IPv4 echo service asked directly, else {ok, error}.
  virtual json::Value direct_ip_report();
  virtual json::Value ip_location(const std::optional<ProxyEndpoint>& proxy, const std::string& address);
  // The check document of a route's local port, or the failure of its exit verdict.
  virtual std::expected<json::Value, settings::AppError> check_route_exit(const json::Value& route,
                                                                          const std::string& expected, double budget,
                                                                          const std::optional<DelayTarget>& target);
  // A temporary core on `config` and `port`, checked through its listener and ended again.
  virtual std::expected<json::Value, settings::AppError> run_listen_check(json::Value config, std::uint16_t port,
                                                                          const std::string& expected,
                                                                          bool with_controller);
};

std::shared_ptr<NodeTestEnv> node_test_env();

class ScopedNodeTestEnv {
 public:
  explicit ScopedNodeTestEnv(std::shared_ptr<NodeTestEnv> env);
  ~ScopedNodeTestEnv();
  ScopedNodeTestEnv(const ScopedNodeTestEnv&) = delete;
  ScopedNodeTestEnv& operator=(const ScopedNodeTestEnv&) = delete;

 private:
  std::shared_ptr<NodeTestEnv> previous_;
};

}  // namespace tarvel::checks
