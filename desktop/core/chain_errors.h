// The core's test mode names a failing proxy only by its place in `proxies`; this turns
// that into the route, the role in the chain and the user's node.
#pragma once

#include <string>
#include <string_view>

#include "common/json/value.h"

namespace tarvel::core {

// The explanation of the last error or fatal line of a failed validation run (its
// standard output then its standard error), or the empty text. Never fails.
std::string check_route_chains(std::string_view output, const json::Value& settings, const json::Value& config);

}  // namespace tarvel::core
