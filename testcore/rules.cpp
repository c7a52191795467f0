/*
 * Gathers what rules may ask about a connection, then walks the rules in order until one decides.
 * The facts carry callbacks instead of answers, so names are resolved and verdict files read only
 * when a condition asks. Matching may store a resolved address in the facts, which is why routing
 * takes them by mutable reference.
 */
#include "testcore/rules.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "common/sys/files.h"
#include "common/text/unicode.h"

namespace tarvel::testcore {
namespace {

}  // namespace

std::vector<std::string> read_verdicts(const std::string& argument) {
  const char* dir = std::getenv("TARVEL_RULE_CACHE");
  std::vector<std::string> out;
  if (dir == nullptr || *dir == '\0') return out;
  std::istringstream in(tarvel::sys::read_whole_file(std::string(dir) + "/" + argument + ".txt").value_or(std::string()));
  std::string line;
  // The limit counts accepted domains; blank lines and "#" comments do not use it up.
  while (out.size() < 100000 && std::getline(in, line)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    std::size_t a = line.find_first_not_of(" \t");
    if (a == std::string::npos || line[a] == '#') continue;
    std::string d = text::ascii_lower(line.substr(a));
    while (!d.empty() && d.back() == '.') d.pop_back();
    if (!d.empty()) out.push_back(d);
  }
  return out;
}

ConnectionFacts facts_for(const Runtime& runtime, const ListenerSpec& listener, std::string_view inbound_type,
                          const Target& target) {
  ConnectionFacts f;
  f.inbound_name = listener.name;
  f.inbound_type = std::string(inbound_type);
  f.port = target.port;
  std::string host = target.host;
  // Turns "[::1]" into "::1", which parses as an address; with the brackets it would be treated as
  // a name.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto ip = text::parse_ip_address(host)) {
    f.ip = *ip;
  } else {
    f.host = text::ascii_lower(host);
    while (!f.host.empty() && f.host.back() == '.') f.host.pop_back();
    // The callback points into the runtime, so the runtime must outlive the facts.
    const Resolver* resolver = &runtime.outbounds.resolver();
    f.resolve = [resolver](const std::string& name) -> std::optional<text::IpAddress> {
      auto found = resolver->lookup(name);
      if (!found || found->empty()) return std::nullopt;
      return text::parse_ip_address(found->front());
    };
  }
  f.verdicts = read_verdicts;
  return f;
}

RouteDecision decide_route(const Runtime& runtime, const ListenerSpec& listener, ConnectionFacts& facts) {
  // Comes before the mode, so a listener's fixed proxy holds even in Direct or Global mode.
  if (!listener.proxy.empty()) return RouteDecision{listener.proxy, {}, {}};
  Mode mode = runtime.mode.load();
  if (mode == Mode::Direct) return RouteDecision{"DIRECT", {}, {}};
  if (mode == Mode::Global) return RouteDecision{runtime.outbounds.is_group("GLOBAL") ? "GLOBAL" : "DIRECT", {}, {}};
  for (const auto& rule : runtime.config.rules) {
    if (!condition_matches(rule.condition, facts)) continue;
    // The chain starts with the innermost outbound, so a group whose selection ends in PASS is
    // skipped too.
    if (runtime.outbounds.chain(rule.target).front() == "PASS") continue;
    return RouteDecision{rule.target, rule_word(rule.type), rule_record_payload(rule.condition)};
  }
  return RouteDecision{"DIRECT", {}, {}};
}

}  // namespace tarvel::testcore
