// Fitting a test core's configuration to this machine: first hops bound to the caller's
// interface, a DNS block, the nodes' own resolvers and local server names pinned in hosts.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "common/text/ip_address.h"
#include "coreconfig/settings.h"
#include "probe/context.h"

namespace probe {

namespace json = tarvel::json;

std::vector<std::string> general_resolvers();
std::vector<std::string> bootstrap_resolvers();

// The system resolver, or a stand-in: the addresses of a name as IP literals.
using lookupFunc = std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>;
std::expected<std::vector<std::string>, std::string> systemLookup(const std::string& host);

coreconfig::Result<void> prepareConfig(const context& ctx, json::Object& config, std::string_view interfaceName,
                                       const lookupFunc& lookup = systemLookup);

void bindFirstHops(json::Array& proxies, std::string_view interfaceName);

// Whether a proxy server lies outside the local network.
bool remoteServer(std::string_view server);

// A public unicast address.
bool publicAddress(const tarvel::text::IpAddress& address);
bool publicAddress(std::string_view address);

// Local server names resolved within one shared budget: server text to address text.
std::map<std::string, std::string> seedHosts(const context& ctx, const std::vector<const json::Object*>& proxies,
                                             const lookupFunc& lookup = systemLookup);

inline constexpr auto seedBudget = std::chrono::milliseconds(1500);
inline constexpr std::size_t seedParallel = 128;

// The address to pin among what a lookup returned, or empty.
std::string upstreamIP(const std::vector<tarvel::text::IpAddress>& addresses);

}  // namespace probe
