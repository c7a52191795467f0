#include "testcore/rules.h"

#include <cctype>

namespace tarvel::testcore {
namespace {

bool matches(const RuleSpec& rule, const RouteFacts& facts) {
  if (rule.type == "MATCH") return true;
  if (rule.type == "IN-NAME") return rule.payload == facts.inbound_name;
  return false;
}

}  // namespace

std::string rule_word(std::string_view type) {
  std::string out;
  bool start = true;
  for (char c : type) {
    if (c == '-') {
      start = true;
      continue;
    }
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(static_cast<char>(start ? std::toupper(u) : std::tolower(u)));
    start = false;
  }
  return out;
}

RouteDecision decide_route(const Config& config, const Outbounds& outbounds, const ListenerSpec& listener,
                           const RouteFacts& facts) {
  if (!listener.proxy.empty()) return RouteDecision{listener.proxy, {}, {}};
  if (config.mode == "direct") return RouteDecision{"DIRECT", {}, {}};
  for (const auto& rule : config.rules) {
    if (!matches(rule, facts)) continue;
    if (outbounds.chain(rule.target).front() == "PASS") continue;
    return RouteDecision{rule.target, rule_word(rule.type), rule.payload};
  }
  return RouteDecision{"DIRECT", {}, {}};
}

}  // namespace tarvel::testcore
