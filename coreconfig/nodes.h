// Nodes in a core configuration: the check of a node's options against the supported
// vocabulary, and the expansion of a route into its chained proxies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "coreconfig/settings.h"

namespace coreconfig {

using tarvel::json::Object;

// Nothing, or the first problem of a node's options.
Result<void> ValidateNode(const NodeOptions& node);

// 1 to 253 ASCII letters, digits, "_", "." and "-".
bool hostName(std::string_view host);
// An IPv4 or IPv6 address without a zone.
bool ipAddress(std::string_view text);

// One hop of a route.
struct leg {
  std::string key;      // proxy name suffix: "front", "entry", "tunnel", "exit", "hop2", ...
  std::string caption;  // the hop's label in messages
  std::string node;     // node name
};

std::vector<leg> legs(const Route& route);

// The proxies of a route's hops, each dialing through the one before.
Result<std::vector<Object>> path(const Settings& settings, std::string_view routeName, std::string_view prefix,
                                 const std::vector<leg>& hops, bool validate);

struct Variable {
  std::vector<Object> proxies;
  Object pick;  // select group over the combinations' last hops
};
// The proxies of every node combination of a custom route, and the group that picks one.
Result<Variable> variable(const Settings& settings, std::string_view routeName, std::string_view listener,
                          bool validate, const Route& route);

// One proxy from a node's options; the node itself is not changed.
Result<Object> node(const NodeOptions& options, std::string_view name, std::string_view dialer,
                    std::string_view incomplete, bool validate);

// The exit IP a route is expected to leave through, or empty.
std::string expected(const Settings& settings, const Route& route);

inline constexpr std::size_t kMaxCombinations = 24;

}  // namespace coreconfig
