#include "desktop/checks/node_test_env.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include "desktop/checks/exit/exit_lookups.h"
#include "desktop/checks/listen_core.h"
#include "desktop/checks/pages/split_exits.h"
#include "desktop/checks/route_check.h"
#include "desktop/checks/transport/network_check_env.h"
#include "desktop/checks/transport/route_port_probes.h"
#include "desktop/core/mihomo_path.h"

namespace tarvel::checks {

namespace {

std::shared_ptr<NodeTestEnv>& thread_slot() {
  thread_local std::shared_ptr<NodeTestEnv> slot;
  return slot;
}

}  // namespace

bool NodeTestEnv::core_present() {
  std::error_code error;
  return std::filesystem::symlink_status(core::mihomo_path(), error).type() == std::filesystem::file_type::regular;
}

std::expected<std::unique_ptr<core::ListenCore>, settings::AppError> NodeTestEnv::start_listen_core(
    const json::Value& config, std::uint16_t port) {
  auto guard = checks::start_listen_core(config, port);
  if (!guard) return std::unexpected(guard.error());
  return std::unique_ptr<core::ListenCore>(std::move(*guard));
}

std::expected<std::string, settings::AppError> NodeTestEnv::public_ip_via_port(std::uint16_t port, const std::string& host,
                                                                          double timeout_seconds) {
  return fetch_public_ip_via_proxy(port, host, timeout_seconds);
}

std::string NodeTestEnv::default_probe_url() { return checks::default_probe_url(); }

std::expected<std::uint64_t, settings::AppError> NodeTestEnv::controller_delay(
    const settings::ControllerEndpoint& endpoint, std::string_view proxy, std::string_view url) {
  return route_delay(endpoint, proxy, url);
}

std::optional<std::uint64_t> NodeTestEnv::proxy_delay(const DelayTarget& target) {
  return route_delay_with_fallback(target.endpoint, target.proxy);
}

std::expected<Probe204, ProbeError> NodeTestEnv::probe_204_via_port(std::uint16_t port, double timeout_seconds) {
  auto start = std::chrono::steady_clock::now();
  auto status = probe_generate_204(port, timeout_seconds);
  if (!status) return std::unexpected(status.error());
  return Probe204{*status, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

std::expected<json::Value, std::string> NodeTestEnv::loopback_split_exit(std::uint16_t port, const std::string& side) {
  return lookup_split_exits(ProxyEndpoint{"127.0.0.1", port}, side, {}, false);
}

std::expected<json::Value, std::string> NodeTestEnv::loopback_exit_geo(std::uint16_t port) {
  return lookup_exit_geo_default(ProxyEndpoint{"127.0.0.1", port});
}

json::Value NodeTestEnv::direct_ip_report() { return network_check_env()->direct_public_ip(std::nullopt); }

json::Value NodeTestEnv::ip_location(const std::optional<ProxyEndpoint>& proxy, const std::string& address) {
  return lookup_ip_location(proxy, address);
}

std::expected<json::Value, settings::AppError> NodeTestEnv::check_route_exit(const json::Value& route,
                                                                              const std::string& expected,
                                                                              double budget,
                                                                              const std::optional<DelayTarget>& target) {
  return checks::check_route_exit(route, expected, budget, target);
}

std::expected<json::Value, settings::AppError> NodeTestEnv::run_listen_check(json::Value config, std::uint16_t port,
                                                                              const std::string& expected,
                                                                              bool with_controller) {
  // The sibling defaults, not whatever the process installed.
  return core::check_via_listener(route_listener_checks(), json::Value(), std::move(config), port, json::Value(expected),
                                  with_controller);
}

std::shared_ptr<NodeTestEnv> node_test_env() {
  if (const auto& installed = thread_slot()) return installed;
  static const std::shared_ptr<NodeTestEnv> fallback = std::make_shared<NodeTestEnv>();
  return fallback;
}

ScopedNodeTestEnv::ScopedNodeTestEnv(std::shared_ptr<NodeTestEnv> env)
    : previous_(std::exchange(thread_slot(), std::move(env))) {}

ScopedNodeTestEnv::~ScopedNodeTestEnv() { thread_slot() = std::move(previous_); }

}  // namespace tarvel::checks
