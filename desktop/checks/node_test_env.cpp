#include "desktop/checks/node_test_env.h"

#include <utility>

#include "desktop/checks/pages/split_exits.h"
#include "desktop/checks/transport/route_port_probes.h"

namespace tarvel::checks {

namespace {

std::shared_ptr<NodeTestEnv>& thread_slot() {
  thread_local std::shared_ptr<NodeTestEnv> slot;
  return slot;
}

}  // namespace

std::expected<std::string, std::string> NodeTestEnv::fetch_echo_via_port(std::uint16_t port, const std::string& host,
                                                                          double timeout_seconds) {
  return fetch_public_ip_via_proxy(port, host, timeout_seconds);
}

std::expected<json::Value, std::string> NodeTestEnv::split_exits_via_port(std::uint16_t port, const std::string& side) {
  return lookup_split_exits(ProxyEndpoint{"127.0.0.1", port}, side, {}, false);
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
