// Which outbound a connection takes: the listener's fixed proxy, or the first rule that
// matches. MATCH and IN-NAME match here; other rule kinds never match yet.
#pragma once

#include <string>
#include <vector>

#include "testcore/config.h"
#include "testcore/outbound.h"

namespace tarvel::testcore {

struct RouteFacts {
  std::string inbound_name;
  Target target;
};

struct RouteDecision {
  std::string outbound;  // a proxy, group or built-in name
  std::string rule;      // "Match", "InName", ...; empty when no rule decided
  std::string payload;
};

// Rule kinds as connection records name them: MATCH -> "Match", IN-NAME -> "InName".
std::string rule_word(std::string_view type);

// A rule whose outbound currently leads to PASS is skipped; with no rule left the
// connection goes DIRECT.
RouteDecision decide_route(const Config& config, const Outbounds& outbounds, const ListenerSpec& listener,
                           const RouteFacts& facts);

}  // namespace tarvel::testcore
