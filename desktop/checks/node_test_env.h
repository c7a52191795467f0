// The node tests' road to a node's or a route's local port: an echo answer through the
// port and a comparison page's exit through it. A process-wide default does the real
// work; a thread may install its own environment in its place.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "common/json/value.h"

namespace tarvel::checks {

class NodeTestEnv {
 public:
  virtual ~NodeTestEnv() = default;
  // The echo service's answer text through 127.0.0.1:port.
  virtual std::expected<std::string, std::string> fetch_echo_via_port(std::uint16_t port, const std::string& host,
                                                                      double timeout_seconds);
  // The comparison page's result object for `side` ("cn" or "google"), without retry.
  virtual std::expected<json::Value, std::string> split_exits_via_port(std::uint16_t port, const std::string& side);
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
