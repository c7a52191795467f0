// The settings document as support may see it: secrets hidden, exit addresses masked,
// program paths without the profile folder, subscriptions reduced to host and node count.
#pragma once

#include <set>
#include <string>

#include "common/json/value.h"

namespace tarvel::diagnostics {

// The standard texts (RFC 5952 for IPv6) of the addresses the user's exits leave from:
// nodes' expected addresses and exit servers, and each route's expected address and the
// server of its exit and of its chain's last node, also in the network profiles' routes.
std::set<std::string> collect_exit_addresses(const json::Value& settings);

// The other members unchanged, then `nodes`, `routes`, `bindings` and `subscriptions`.
json::Value redacted_settings_json(const json::Value& settings);

}  // namespace tarvel::diagnostics
