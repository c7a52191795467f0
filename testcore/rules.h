// Which outbound a connection takes: the listener's fixed proxy, or the first rule that
// matches and whose outbound does not lead to PASS.
#pragma once

#include <string>

#include "testcore/core.h"
#include "testcore/rule.h"

namespace tarvel::testcore {

struct RouteDecision {
  std::string outbound;  // a proxy, group or built-in name
  std::string rule;      // "Match", "InName", ...; empty when no rule decided
  std::string payload;
};

// With no rule left the connection goes DIRECT.
RouteDecision decide_route(const Runtime& runtime, const ListenerSpec& listener, ConnectionFacts& facts);

// The facts of a connection to `target` arriving on `listener`, with the lookups the rules
// may need.
ConnectionFacts facts_for(const Runtime& runtime, const ListenerSpec& listener, std::string_view inbound_type,
                          const Target& target);

// The verdict cache the core's starter names in TARVEL_RULE_CACHE: a file named after the
// verdict's argument with ".txt", one domain a line, lists what the verdict assigns.
std::vector<std::string> read_verdicts(const std::string& argument);

}  // namespace tarvel::testcore
