/*
 * Derives what the watchers work on from the settings and the core's configuration. The two are
 * joined by position: listener "tarvel-N" and groups "tarvel-N-pick" and "tarvel-N-guard" belong
 * to the Nth route, counted from 1. The exit targets are derived before the Claude configuration,
 * which takes them and the exit monitor's state as inputs and is absent without them. The picker,
 * exit and fuse derivations skip entries they cannot use, while the Claude one fails on a named
 * listener with a bad port. The functions at the end turn the results into JSON.
 */
#include "desktop/core/runtime_inputs.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/text/idna.h"
#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "desktop/settings/guard_policy.h"
#include "desktop/settings/route_chains.h"
#include "desktop/settings/route_lookup.h"

namespace tarvel::core {
namespace {

using text::py_str;

constexpr std::string_view kPrefix = "tarvel-";

// A missing member or one of another type reads as an empty list, so callers can loop without a
// check. The reference points into `value`, or to a shared static, so `value` must outlive its
// use.
const json::Array& list_member(const json::Value& value, std::string_view key) {
  static const json::Array empty;
  const json::Value* member = value.get(key);
  return member != nullptr && member->is_array() ? member->as_array() : empty;
}

const json::Value& member_or_null(const json::Value& value, std::string_view key) {
  static const json::Value null;
  const json::Value* member = value.get(key);
  return member != nullptr ? *member : null;
}

// "+"? digits, fitting 64 bits.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  // std::from_chars does not accept a plus sign, so one is removed here. A second one fails the
  // digit test, and so does a minus.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A number past 64 bits, such as 18446744073709551616, is reported as out of range and gives
  // nothing instead of wrapping.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Accepts 0 and needs a JSON unsigned integer: 8080.0 and "8080" give nothing.
std::optional<std::uint16_t> port_number(const json::Value& value) {
  if (!value.is_u64() || value.as_u64() > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value.as_u64());
}

std::string listener_name(std::size_t index) { return std::string(kPrefix) + std::to_string(index + 1); }

// Named listeners in first-seen order, a later duplicate replacing the value in place.
std::vector<std::pair<std::string, json::Value>> named_listeners(const json::Value& config) {
  std::vector<std::pair<std::string, json::Value>> out;
  for (const json::Value& item : list_member(config, "listeners")) {
    if (!json::truthy(item.get("name"))) continue;
    std::string name = py_str(*item.get("name"));
    // A missing port is kept as null. A later duplicate without a port therefore wipes the port of
    // the earlier one.
    json::Value port = member_or_null(item, "port");
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& entry) { return entry.first == name; });
    if (same != out.end()) same->second = std::move(port);
    else out.emplace_back(std::move(name), std::move(port));
  }
  return out;
}

// The domain as the core's rules compare it, or nothing when it is empty or has no ASCII form.
std::optional<std::string> claude_domain(std::string_view value) {
  // Spaces go first, then leading dots, then case: " .Claude.AI" becomes "claude.ai".
  std::string_view trimmed = text::trim_space(value);
  while (trimmed.starts_with('.')) trimmed.remove_prefix(1);
  std::string domain = text::to_lower(trimmed);
  // Names already in ASCII skip the conversion, so a wildcard pattern such as "*.claude.ai" passes
  // unchanged.
  if (!text::is_ascii(domain)) {
    text::Uts46Options url_rules;
    // The two checks are off so that a non-ASCII name with an underscore, an asterisk or an
    // unusual hyphen is still converted rather than refused.
    url_rules.std3_rules = false;
    url_rules.check_hyphens = false;
    auto ascii = text::uts46_to_ascii(domain, url_rules);
    if (!ascii) return std::nullopt;
    domain = std::move(*ascii);
  }
  // Tested last because a value of just dots or spaces becomes empty along the way.
  if (domain.empty()) return std::nullopt;
  return domain;
}

json::Value text_list(const std::vector<std::string>& items) {
  json::Array out;
  for (const std::string& item : items) out.emplace_back(item);
  return json::Value(std::move(out));
}

}  // namespace

bool operator==(const ClaudeMonitorConfig& a, const ClaudeMonitorConfig& b) {
  // Compares listener ports by name, so a mere change in the listeners' order does not count as a
  // new configuration. The order of the domains does count. The exit monitor is compared by
  // pointer: a new state with the same targets still makes two configurations differ.
  auto as_map = [](const ClaudeMonitorConfig& c) {
    return std::map<std::string, std::uint16_t>(c.listener_ports.begin(), c.listener_ports.end());
  };
  return a.endpoint == b.endpoint && a.route == b.route && a.outlet == b.outlet && as_map(a) == as_map(b) &&
         a.domains == b.domains && a.device == b.device && a.other_listeners == b.other_listeners &&
         a.exit_monitor == b.exit_monitor;
}

std::optional<std::size_t> numbered_route(std::string_view name, std::string_view suffix, std::size_t route_count) {
  // The length test keeps prefix and suffix from sharing a character. "tarvel-pick" starts with
  // "tarvel-" and ends with "-pick", but its 11 characters are fewer than 7 + 5, and the length
  // computed below would wrap around.
  if (name.size() < kPrefix.size() + suffix.size() || !name.starts_with(kPrefix) || !name.ends_with(suffix)) {
    return std::nullopt;
  }
  auto n = unsigned_number(name.substr(kPrefix.size(), name.size() - kPrefix.size() - suffix.size()));
  // Names count from 1 and the result from 0: with two routes, "tarvel-2-pick" gives 1, while 0
  // and 3 give nothing. The result can thus index the routes directly.
  if (!n || *n < 1 || *n > route_count) return std::nullopt;
  return static_cast<std::size_t>(*n - 1);
}

std::vector<PickEntry> derive_pick_entries(const json::Value& settings, const json::Value& config) {
  const json::Array& routes = list_member(settings, "routes");
  std::vector<PickEntry> out;
  for (const json::Value& group : list_member(config, "proxy-groups")) {
    std::string name = py_str(member_or_null(group, "name"));
    auto index = numbered_route(name, "-pick", routes.size());
    if (!index) continue;
    const json::Value& route = routes[*index];
    PickEntry entry{py_str(member_or_null(route, "name")), name, {}, {}};
    for (const json::Value& item : list_member(group, "proxies")) {
      if (item.is_string()) entry.members.push_back(item.as_string());
    }
    if (auto combos = settings::route_combos(settings, route)) entry.paths = std::move(*combos);
    // Paths and members belong together by position, so differing counts make the paths unusable.
    // Each member then becomes its own path: members a and b give [[a], [b]].
    if (entry.paths.size() != entry.members.size()) {
      entry.paths.clear();
      for (const std::string& member : entry.members) entry.paths.push_back({member});
    }
    out.push_back(std::move(entry));
  }
  return out;
}

ExitTargets derive_exit_targets(const json::Value& settings, const json::Value& config) {
  ExitTargets out;
  const json::Value* enabled = settings.get("exit_guard_enabled");
  // The guard counts as on when the key is missing or the settings are not an object. It takes a
  // present, falsy value to turn it off.
  out.guard_on = !settings.is_object() || enabled == nullptr || enabled->truthy();
  // guard_on tells the caller an empty list because the guard is off from an empty list because no
  // route qualifies.
  if (!out.guard_on) return out;
  auto listeners = named_listeners(config);
  const json::Array& routes = list_member(settings, "routes");
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const json::Value& route = routes[i];
    std::string wanted = listener_name(i);
    auto listener = std::find_if(listeners.begin(), listeners.end(), [&](const auto& l) { return l.first == wanted; });
    // Leaves out a route whose listener is missing or has a null or zero port.
    if (listener == listeners.end() || !listener->second.truthy()) continue;
    const json::Value* mode = route.get("mode");
    if (mode != nullptr && mode->is_string() && mode->as_string() == settings::kFrontVpnMode) continue;
    auto port = port_number(listener->second);
    // A truthy value that is no port number, such as "7001" in quotes, skips the route here
    // instead of failing.
    if (!port) continue;
    std::string expected = settings::route_expected_exit(settings, route);
    // Without an expected exit there is nothing to compare a probe with.
    if (expected.empty()) continue;
    out.targets.push_back({py_str(member_or_null(route, "name")), std::move(expected), *port});
  }
  return out;
}

std::expected<std::optional<ClaudeMonitorConfig>, AppError> derive_claude_monitor_config(
    const json::Value& settings, const json::Value& config, const std::optional<ControllerEndpoint>& endpoint,
    std::shared_ptr<ExitMonitorState> exit_monitor, const std::vector<ExitTarget>& targets) {
  // An empty optional means there is nothing to monitor and is no failure. Errors are kept for
  // inputs that contradict each other or cannot be read.
  if (!endpoint || exit_monitor == nullptr) return std::nullopt;
  ClaudeMonitorConfig out;
  out.route = settings::guarded_system_proxy_route(settings);
  // The route must be among the exit targets, since the monitor relies on the exit monitor's
  // findings for it.
  if (out.route.empty() ||
      std::none_of(targets.begin(), targets.end(), [&](const ExitTarget& t) { return t.name == out.route; })) {
    return std::nullopt;
  }
  const json::Array& routes = list_member(settings, "routes");
  auto found = std::find_if(routes.begin(), routes.end(), [&](const json::Value& route) {
    const json::Value* name = route.get("name");
    return name != nullptr && name->is_string() && name->as_string() == out.route;
  });
  // Target names went through py_str, while this search accepts just string names, so being among
  // the targets does not ensure a match here.
  if (found == routes.end()) return std::unexpected(AppError::internal("StopIteration"));
  auto index = static_cast<std::size_t>(found - routes.begin());

  // Each listener's port is checked before same-named ones merge: a bad port that a later
  // listener of its name replaces still fails.
  for (const json::Value& item : list_member(config, "listeners")) {
    // Nameless listeners are passed over before the port check, so a bad port on one does no harm.
    if (!json::truthy(item.get("name"))) continue;
    auto port = port_number(member_or_null(item, "port"));
    if (!port) return std::unexpected(AppError::internal("KeyError: 'port'"));
    std::string name = py_str(*item.get("name"));
    auto same = std::find_if(out.listener_ports.begin(), out.listener_ports.end(),
                             [&](const auto& entry) { return entry.first == name; });
    if (same != out.listener_ports.end()) same->second = *port;
    else out.listener_ports.emplace_back(std::move(name), *port);
  }
  std::string own = listener_name(index);
  for (const auto& [name, port] : out.listener_ports) {
    // For the first route, "tarvel-2" is another route's listener, while "tarvel-1" is its own and
    // "tarvel-x" has no number. Neither of those goes in.
    if (name != own && name.starts_with(kPrefix) && unsigned_number(std::string_view(name).substr(kPrefix.size()))) {
      out.other_listeners.insert(name);
    }
  }
  // The device stays unset without an enabled tun. Its name depends on the system guard setting.
  if (const json::Value* tun = config.get("tun"); tun != nullptr && json::truthy(tun->get("enable"))) {
    out.device = json::truthy(settings.get("system_guard_enabled")) ? "TarvelGuardTun" : "TarvelTun";
  }
  for (const json::Value& rule : settings::normalize_smart_rules(member_or_null(settings, "smart_routing"))) {
    const json::Value* category = rule.get("category");
    const json::Value* kind = rule.get("kind");
    const json::Value* value = rule.get("value");
    if (category == nullptr || !category->is_string() || category->as_string() != "claude") continue;
    if (kind == nullptr || !kind->is_string()) continue;
    const std::string& k = kind->as_string();
    // Other rule kinds, such as address rules, carry no domain to compare and are skipped.
    if (k != "DOMAIN" && k != "DOMAIN-SUFFIX" && k != "DOMAIN-WILDCARD") continue;
    if (value == nullptr || !value->is_string()) continue;
    if (auto domain = claude_domain(value->as_string())) out.domains.emplace_back(k, std::move(*domain));
  }
  out.outlet = settings::route_endpoint_name(*found, index);
  out.endpoint = *endpoint;
  // The configuration shares ownership, so the exit monitor's state lives at least as long as a
  // monitor that uses it.
  out.exit_monitor = std::move(exit_monitor);
  return out;
}

std::vector<FuseTarget> derive_fuse_targets(const json::Value& settings, const json::Value& config) {
  const json::Array& routes = list_member(settings, "routes");
  std::vector<FuseTarget> out;
  for (const json::Value& group : list_member(config, "proxy-groups")) {
    std::string name = py_str(member_or_null(group, "name"));
    auto index = numbered_route(name, "-guard", routes.size());
    if (!index) continue;
    const json::Array& proxies = list_member(group, "proxies");
    // The first text member other than REJECT is the one that lets traffic through:
    // ["tarvel-1-exit", "REJECT"] gives "tarvel-1-exit".
    auto member = std::find_if(proxies.begin(), proxies.end(),
                               [](const json::Value& item) { return item.is_string() && item.as_string() != "REJECT"; });
    // A group that can only reject has nothing to switch back to, so it gives no target.
    if (member == proxies.end()) continue;
    const json::Value& route = routes[*index];
    out.push_back({py_str(member_or_null(route, "name")), name, member->as_string(),
                   json::truthy(route.get("exit_only"))});
  }
  return out;
}

json::Value pick_entry_value(const PickEntry& entry) {
  json::Array paths;
  for (const auto& path : entry.paths) paths.push_back(text_list(path));
  return json::Value(json::Object{{"route", json::Value(entry.route)},
                                  {"group", json::Value(entry.group)},
                                  {"members", text_list(entry.members)},
                                  {"paths", json::Value(std::move(paths))}});
}

json::Value exit_target_value(const ExitTarget& target) {
  return json::Value(json::Object{{"name", json::Value(target.name)},
                                  {"expected", json::Value(target.expected)},
                                  {"port", json::Value(static_cast<std::uint64_t>(target.port))}});
}

json::Value fuse_target_value(const FuseTarget& target) {
  return json::Value(json::Object{{"route", json::Value(target.route)},
                                  {"group", json::Value(target.group)},
                                  {"member", json::Value(target.member)},
                                  {"exit_only", json::Value(target.exit_only)}});
}

// Leaves out the endpoint and the exit monitor, so two configurations that compare unequal can
// still give the same JSON.
json::Value claude_config_value(const ClaudeMonitorConfig& config) {
  json::Object ports;
  // Names are unique here because the derivation merges listeners of the same name, so no key is
  // written twice.
  for (const auto& [name, port] : config.listener_ports) ports.push_back(name, json::Value(static_cast<std::uint64_t>(port)));
  json::Array domains;
  // Each domain becomes a pair of rule kind and name, such as ["DOMAIN-SUFFIX", "claude.ai"].
  for (const auto& [kind, domain] : config.domains) domains.emplace_back(json::Array{json::Value(kind), json::Value(domain)});
  return json::Value(json::Object{
      {"route", json::Value(config.route)},
      {"outlet", json::Value(config.outlet)},
      {"listener_ports", json::Value(std::move(ports))},
      {"domains", json::Value(std::move(domains))},
      {"device", config.device ? json::Value(*config.device) : json::Value()},
      {"other_listeners", text_list({config.other_listeners.begin(), config.other_listeners.end()})}});
}

}  // namespace tarvel::core
