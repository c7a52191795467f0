// A node's own DNS resolvers for its server name, moved into the core's DNS block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "coreconfig/settings.h"

namespace coreconfig {

// The node's server name as the DNS block keys it: one trailing "." removed, lowered.
std::string nodeHost(const NodeOptions& node);
// The DNS block names resolvers for the node's server.
bool HasNodeDNS(const tarvel::json::Object& dns, const NodeOptions& node);
// A tls, https, quic or tcp resolver URL the core may use.
bool networkResolver(std::string_view text);
// Moves every node's resolver list into the DNS block's nameserver policy.
Result<void> ApplyNodeDNS(tarvel::json::Object& dns, const std::vector<NodeOptions*>& nodes);
std::vector<std::string> BootstrapDoH();

inline constexpr std::size_t kMaxNodeResolvers = 16;

}  // namespace coreconfig
