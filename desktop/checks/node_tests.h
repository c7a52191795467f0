// The node editor's test of one node and the chain editor's hop-by-hop test of a chain,
// each through temporary cores that live only for the check.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/json/value.h"
#include "desktop/checks/node_checks.h"
#include "desktop/settings/app_error.h"

namespace tarvel::checks {

// The one-node core: "test-node" (dialled through "test-upstream" when an upstream is
// truthy) behind one mixed listener on a free loopback port, everything else refused.
std::expected<std::pair<json::Value, std::uint16_t>, settings::AppError> build_node_test_config(
    const std::function<bool()>& core_present, const json::Value& node, const json::Value& upstream);

// A copy of the node without "_tarvel" and "dialer-proxy", named `name`.
std::expected<json::Value, settings::AppError> node_test_proxy(const json::Value& node, const std::string& name);

std::expected<json::Value, settings::AppError> test_node(const json::Value& node, const json::Value& upstream,
                                                         const std::string& expected);
std::expected<json::Value, settings::AppError> test_chain(const json::Value& nodes, const json::Value& chain,
                                                          const std::string& expected);

// Adds "segment_latency" and "segment_from" to each hop with an integer latency: the delay
// it adds over the last hop before it that had one.
void chain_segment_latency(json::Array& hops);

// The real node and chain tests, for the application's environment.
std::shared_ptr<NodeChecks> real_node_checks();

}  // namespace tarvel::checks
