/*
 * Builds the proxy core's configuration from the user's settings: local listeners, proxies, select
 * groups, DNS and one ordered rule list. Build works in numbered steps and returns the first
 * failure as an error, so no partial layout reaches the caller. Rules are matched from the top,
 * which is why blocks are collected separately and then appended or put in front in a fixed order.
 * Listener, proxy and group names share the prefix "tarvel-N", N being the route's position
 * counted from 1, and later steps find what belongs together through it. PreferSelected afterwards
 * reorders the groups of a finished layout.
 */
#include "coreconfig/build.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/text/unicode.h"
#include "coreconfig/node_dns.h"
#include "coreconfig/nodes.h"
#include "tarvel/build_values.h"

namespace coreconfig {

namespace json = tarvel::json;
namespace txt = tarvel::text;

namespace {

// Route.Mode is compared with these exact texts, so changing a character here makes Build refuse
// routes that carry the old text.
constexpr std::string_view kFrontProxy = "前置代理";
constexpr std::string_view kDirectVpn = "VPN直连";
constexpr std::string_view kFrontVpn = "前置+VPN";
constexpr std::string_view kCustom = "自定义链路";

constexpr std::string_view kPortInvalid = "端口必须是 1 到 65535 之间的整数。";
// Rules name their target group by text, so each of these has to match in the group and in the
// rules that point to it.
constexpr std::string_view kSelectedRoute = "tarvel-selected-route";
constexpr std::string_view kSmart = "tarvel-smart";
constexpr std::string_view kClaudeGuard = "tarvel-claude-guard";

using Lines = std::vector<std::string>;

Error failure(std::string_view message) { return Error{std::string(message)}; }

bool knownMode(std::string_view mode) {
  return mode == kFrontProxy || mode == kDirectVpn || mode == kFrontVpn || mode == kCustom;
}

// Takes over the whole vector if there is nothing to append to, and otherwise moves the strings
// one by one. Callers pass a temporary or std::move their own list.
void append(Lines& to, Lines from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// `front`, then `rest`.
Lines joined(Lines front, Lines rest) {
  append(front, std::move(rest));
  return front;
}

json::Value textArray(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const std::string& s : list) out.emplace_back(s);
  return out;
}

// A select group uses its first member until another is picked, so the order given by the caller
// sets the default.
Object selector(std::string_view name, const std::vector<std::string>& members) {
  Object group;
  group.push_back("name", std::string(name));
  group.push_back("type", "select");
  group.push_back("proxies", textArray(members));
  return group;
}

// Null if the member is missing or is not a string. The pointer leads into the object, so it must
// not be used after that member is erased or the object is moved.
const std::string* textMember(const Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr ? v->if_string() : nullptr;
}

// What the later steps need to know of each route, by its position.
struct RouteFacts {
  std::string target;
  std::string expected;
};

Object dnsBlock(std::string_view target) {
  Object dns;
  dns.push_back("enable", true);
  dns.push_back("ipv6", true);
  dns.push_back("enhanced-mode", "fake-ip");
  json::Array nameservers;
  // The part after # names the proxy or group the query is sent through.
  for (const char* url : tarvel::build_values::public_doh_resolvers) nameservers.emplace_back(fmt::format("{}#{}", url, target));
  dns.push_back("nameserver", std::move(nameservers));
  // Node host names must be resolvable before any node is up, so these resolvers carry no #target;
  // asking through the node itself would be circular.
  dns.push_back("proxy-server-nameserver", textArray(BootstrapDoH()));
  dns.push_back("default-nameserver", textArray(BootstrapDoH()));
  return dns;
}

Object ruleProviderBlock() {
  Object providers;
  for (const RuleProvider& p : ruleSetBehaviors()) {
    Object provider;
    provider.push_back("type", "file");
    provider.push_back("behavior", std::string(p.behavior));
    provider.push_back("format", "mrs");
    provider.push_back("path", fmt::format("./{}.mrs", p.name));
    // RULE-SET rules refer to a provider by this key.
    providers.push_back(std::string(p.name), std::move(provider));
  }
  return providers;
}

// Loopback and unspecified servers on one of our own ports would loop back into the core.
bool loopsBack(const Object& proxy, const std::unordered_set<int>& localPorts) {
  std::string serverText = text(proxy.find("server"));
  // A view into serverText, which has to outlive it. Stripping the brackets makes "[::1]" compare
  // equal to "::1".
  std::string_view server = serverText;
  while (!server.empty() && (server.front() == '[' || server.front() == ']')) server.remove_prefix(1);
  while (!server.empty() && (server.back() == '[' || server.back() == ']')) server.remove_suffix(1);
  std::string host = txt::to_lower(server);
  if (host != "localhost" && host != "127.0.0.1" && host != "::1" && host != "0.0.0.0") return false;
  const json::Value* port = proxy.find("port");
  // The address alone is no loop; the port must also be one that Build has given to a listener.
  return port != nullptr && localPorts.contains(PortNumber(*port));
}

}  // namespace

// Swaps a route's target for its guard group where it has one, and returns a copy. Routes that are
// not in targets are not added, so a route kept out of BindTargets stays out.
Targets Layout::Gated(const Targets& targets) const {
  Targets out = targets;
  for (const auto& [route, guard] : GuardGroups) {
    if (auto it = out.find(route); it != out.end()) it->second = guard;
  }
  return out;
}

// Collects the distinct listener ports in ascending order. A missing or malformed listeners member
// gives an empty set, and entries without a usable port are skipped.
std::set<std::uint16_t> ListenerPorts(const Object& config) {
  std::set<std::uint16_t> ports;
  const json::Value* listeners = config.find("listeners");
  if (listeners == nullptr || !listeners->is_array()) return ports;
  for (const json::Value& l : listeners->as_array()) {
    const json::Value* port = l.is_object() ? l.as_object().find("port") : nullptr;
    if (port == nullptr || !port->is_number()) continue;
    double p = port->is_u64()   ? static_cast<double>(port->as_u64())
               : port->is_i64() ? static_cast<double>(port->as_i64())
                                : port->as_double();
    // The range is tested before the cast because converting an out-of-range double is undefined;
    // a NaN fails the test as well. A fraction is cut off, so 80.5 counts as 80.
    if (p >= 1 && p <= 65535) ports.insert(static_cast<std::uint16_t>(p));
  }
  return ports;
}

Object TunConfig(std::string_view device) {
  Object tun;
  tun.push_back("enable", true);
  tun.push_back("device", std::string(device));
  tun.push_back("stack", "mixed");
  tun.push_back("auto-route", true);
  tun.push_back("auto-detect-interface", true);
  tun.push_back("strict-route", true);
  tun.push_back("dns-hijack", json::Array{"any:53", "tcp://any:53"});
  return tun;
}

// extraPorts adds 8443 for TLS and 8080 for HTTP; QUIC is looked for on 443 in both cases.
Object Sniffer(bool extraPorts) {
  auto ports = [](std::initializer_list<int> list) {
    json::Array out;
    for (int p : list) out.emplace_back(p);
    return Object{{"ports", json::Value(std::move(out))}};
  };
  Object sniff;
  sniff.push_back("TLS", extraPorts ? ports({443, 8443}) : ports({443}));
  sniff.push_back("QUIC", ports({443}));
  sniff.push_back("HTTP", extraPorts ? ports({80, 8080}) : ports({80}));
  Object sniffer;
  sniffer.push_back("enable", true);
  sniffer.push_back("parse-pure-ip", true);
  // The sniffed host name serves for matching rules, while the connection keeps its own
  // destination.
  sniffer.push_back("override-destination", false);
  sniffer.push_back("sniff", std::move(sniff));
  return sniffer;
}

// Moves the selected target to the front of the two groups that follow the selection, keeping the
// others in order: with b selected, a, b, c becomes b, a, c. A target that was not a member is
// added. Groups with other names are left alone.
void PreferSelected(Layout& layout) {
  for (Object& group : layout.Groups) {
    const std::string* name = textMember(group, "name");
    if (name == nullptr || (*name != "tarvel-dns" && *name != kSelectedRoute)) continue;
    json::Value* members = group.find("proxies");
    // Build gives both groups a member list through selector, so a missing one is a programming
    // error and ends the program.
    if (members == nullptr || !members->is_array()) tarvel::fatal("route group without a member list: " + *name);
    json::Array reordered;
    reordered.reserve(members->as_array().size() + 1);
    reordered.emplace_back(layout.SelectedTarget);
    for (const json::Value& m : members->as_array()) {
      const std::string* member = m.if_string();
      if (member != nullptr && *member == layout.SelectedTarget) continue;
      reordered.push_back(m);
    }
    *members = std::move(reordered);
  }
}

// With diagnostic set, listeners keep their proxy member and steps 16, 18 and 20 add no guards or
// rules. The validate flag is only handed on to the helpers that expand nodes.
Result<Layout> Build(const Settings& settings, std::string_view device, bool validate, bool diagnostic,
                     const Catalog& catalog) {
  // 1. Route count.
  if (settings.Routes.empty()) return std::unexpected(failure("请先添加至少一条链路。"));
  if (settings.Routes.size() > kMaxRoutes) return std::unexpected(failure("链路数量过多。"));

  Layout out;
  std::vector<RouteFacts> facts;
  facts.reserve(settings.Routes.size());
  // Held back until step 13, because step 12 may still drop the listeners they belong to.
  std::vector<Object> pickGroups;
  std::unordered_set<std::string> names;
  // Every port given to a listener goes in here, first to find duplicates and then for the
  // loopback check in step 7.
  std::unordered_set<int> localPorts;
  names.reserve(settings.Routes.size());
  localPorts.reserve(settings.Routes.size() + 1);

  // 2. Routes.
  for (std::size_t i = 0; i < settings.Routes.size(); ++i) {
    const Route& route = settings.Routes[i];
    std::string name(txt::trim_space(route.Name));
    // DIRECT and REJECT are the core's own targets, so a route must not take their names. The
    // insert comes last and records only names that passed the other tests.
    if (!Clean(name, kMaxRouteName) || name == "DIRECT" || name == "REJECT" || !names.insert(name).second) {
      return std::unexpected(failure("链路名称必须填写且不能重复。"));
    }
    if (route.Port < 1) return std::unexpected(failure(kPortInvalid));
    if (!localPorts.insert(route.Port).second) {
      return std::unexpected(Error{fmt::format("本机端口 {} 重复。", route.Port)});
    }
    if (!knownMode(route.Mode)) return std::unexpected(Error{fmt::format("链路「{}」的模式无效。", name)});
    std::string exitIP = expected(settings, route);
    // Routes without an expected exit IP, and those in kFrontVpn mode, skip the address check but
    // may not be ExitOnly. Step 16 relies on this: an ExitOnly route has an exit IP and therefore
    // a guard group.
    if (exitIP.empty() || route.Mode == kFrontVpn) {
      if (route.ExitOnly) {
        return std::unexpected(Error{fmt::format("链路「{}」开启「全部走出口」需要固定出口和预期出口 IP。", name)});
      }
    } else if (!ipAddress(exitIP)) {
      return std::unexpected(Error{fmt::format("链路「{}」的预期出口 IP 无效：{}", name, exitIP)});
    }
    if (route.Mode == kCustom && (route.Chain.empty() || route.Chain.size() > 8)) {
      return std::unexpected(failure("自定义链路需要 1 到 8 个节点。"));
    }
    // The first route gets "tarvel-1". Step 16 turns the number back into a route index, so the
    // format must not change on one side only.
    std::string listener = fmt::format("tarvel-{}", i + 1);
    std::string target;
    if (route.HasCombos) {
      auto expanded = variable(settings, name, listener, validate, route);
      if (!expanded) return std::unexpected(expanded.error());
      for (Object& p : expanded->proxies) out.Proxies.push_back(std::move(p));
      // The name is copied before the group is moved away in the next line.
      target = *textMember(expanded->pick, "name");
      pickGroups.push_back(std::move(expanded->pick));
    } else {
      auto expanded = path(settings, name, listener, legs(route), validate);
      if (!expanded) return std::unexpected(expanded.error());
      // The last proxy of the expanded path is the one traffic is handed to. Its name is copied
      // before the loop moves the objects out.
      target = *textMember(expanded->back(), "name");
      for (Object& p : *expanded) out.Proxies.push_back(std::move(p));
    }
    out.RouteTargets[name] = target;
    // Application bindings are looked up in BindTargets only, which leaves kFrontVpn routes out of
    // their reach.
    if (route.Mode != kFrontVpn) out.BindTargets[name] = target;
    // Only the name is fixed here, so that rules can point to it; the group itself is made in step
    // 16.
    if (route.ExitOnly && !diagnostic) out.GuardGroups[name] = listener + "-guard";
    Object l;
    l.push_back("name", listener);
    l.push_back("type", "mixed");
    l.push_back("listen", "127.0.0.1");
    l.push_back("port", route.Port);
    l.push_back("udp", false);
    // Steps 12 and 14 read the target from here. Step 16 then erases it and uses listener rules
    // instead, unless this is a diagnostic build.
    l.push_back("proxy", target);
    out.Listeners.push_back(std::move(l));
    // The first route is the fallback until the selected one turns up. With routes A, B, C and C
    // selected, A is set first and then replaced.
    if (i == 0 || route.Name == settings.Selected) {
      out.SelectedTarget = target;
      // Cleared first, or the fallback route's name would survive when the selected route does not
      // qualify.
      out.ClaudeRoute.clear();
      if (route.Mode != kFrontVpn && !exitIP.empty()) out.ClaudeRoute = route.Name;
    }
    // Moved only now, as target and exitIP are still read above.
    facts.push_back(RouteFacts{std::move(target), std::move(exitIP)});
  }

  // 3. Active rules.
  auto active = activeRules(settings.Smart, catalog);
  if (!active) return std::unexpected(active.error());
  out.ActiveRules = std::move(active->rules);
  out.DisabledCategories = std::move(active->disabled);
  const std::vector<std::string>& disabled = out.DisabledCategories;

  // 4. Derived values.
  const SmartSettings& smart = settings.Smart;
  const bool fullTun = settings.FullTun();
  const bool smartOn = smart.Enabled;
  const bool ordinary = !smart.Ordinary.empty();
  const bool capture = settings.Capture;
  // The scope ties a rule to the smart listener. It is left empty once captured traffic has to
  // match the same rules.
  const std::string smartScope = capture ? "" : std::string(kSmart);
  const std::string tunScope = fullTun ? "" : std::string(kSmart);
  // A switchable group is used only if there are at least two routes and some feature needs the
  // selection; otherwise rules name the target directly.
  const std::string S = settings.Routes.size() >= 2 && (smartOn || ordinary || capture) ? std::string(kSelectedRoute)
                                                                                       : out.SelectedTarget;
  auto enabled = [&](std::string_view id) { return std::find(disabled.begin(), disabled.end(), id) == disabled.end(); };
  const bool mail = enabled("mail");
  const bool google = enabled("google");

  // 5. Protected match.
  std::string P;
  // P is the match text for traffic that must not leave by an arbitrary way; empty means there is
  // none.
  if (mail && (smartOn || ordinary || (capture && !out.ClaudeRoute.empty()))) P = catalog.MailMatch();
  // The account match joins P only when step 9 will not write account rules of its own; with
  // smartOn the two conditions are exact opposites.
  if (smartOn && !ordinary && out.ClaudeRoute.empty()) {
    std::string A = catalog.AccountMatch(disabled);
    // With A as DOMAIN,a and P as DOMAIN,b this gives OR,((DOMAIN,a),(DOMAIN,b)).
    if (!A.empty()) P = P.empty() ? A : "OR,((" + A + "),(" + P + "))";
  }

  // 6. Smart block.
  Lines U, O, M;
  // A copy, since step 20 still needs the full ActiveRules.
  std::vector<Rule> remaining = out.ActiveRules;
  if (smartOn || ordinary) {
    if (smart.Port < 0) return std::unexpected(failure(kPortInvalid));
    // Zero stands for not set and selects the default port.
    int port = smart.Port == 0 ? kDefaultSmartPort : smart.Port;
    // One insert both finds a clash with a route's port and adds the smart port to the loopback
    // check.
    if (!localPorts.insert(port).second) {
      return std::unexpected(failure("智能分流入口与固定链路端口冲突，请使用不同端口。"));
    }
    if (ordinary) {
      auto found = settings.Nodes.find(smart.Ordinary);
      if (found == settings.Nodes.end()) {
        return std::unexpected(failure("普通代理节点不存在，请在分流规则中重新选择。"));
      }
      auto proxy = node(found->second, "tarvel-ordinary", "", "普通代理节点的配置不完整。", validate);
      if (!proxy) return std::unexpected(proxy.error());
      out.Proxies.push_back(std::move(*proxy));
    }
    const Targets gated = out.Gated(out.RouteTargets);
    if (!smart.Categories.empty() || ordinary || (capture && !fullTun)) {
      std::vector<Rule> user;
      std::vector<Rule> others;
      // With categories set, each rule counts as a user rule. Without them, rules to DIRECT stay
      // behind: targets A, DIRECT, B put A and B in user and DIRECT in others. Both lists keep
      // their order.
      for (const Rule& r : out.ActiveRules) {
        (!smart.Categories.empty() || r.Target != "DIRECT" ? user : others).push_back(r);
      }
      auto lines = UserRules(user, gated, smartScope, false);
      if (!lines) return std::unexpected(lines.error());
      U = std::move(*lines);
      // From here on, remaining excludes what U already covers.
      remaining = std::move(others);
    }
    if (ordinary && !P.empty()) {
      auto lines = UserRules(remaining, gated, tunScope, false);
      if (!lines) return std::unexpected(lines.error());
      O = std::move(*lines);
      // The order of the pair matters: S is tried first, and REJECT stops whatever S does not take
      // from falling through to later rules.
      O.push_back(Scoped(P, S, smartScope));
      O.push_back(Scoped(P, "REJECT", smartScope));
      // Both are now written out in O; cleared, they are not repeated by smartRules here or in
      // step 11.
      remaining.clear();
      P.clear();
    }
    auto lines = smartRules(remaining, gated, kSmart, P, smart, S);
    if (!lines) return std::unexpected(lines.error());
    M = std::move(*lines);
    // Has no proxy member, so steps 12, 14 and 16 pass over it and its traffic is decided by the
    // rules alone.
    Object l;
    l.push_back("name", std::string(kSmart));
    l.push_back("type", "mixed");
    l.push_back("listen", "127.0.0.1");
    l.push_back("port", port);
    l.push_back("udp", false);
    out.Listeners.push_back(std::move(l));
  }

  // 7. Loopback check.
  for (const Object& proxy : out.Proxies) {
    if (loopsBack(proxy, localPorts)) {
      return std::unexpected(failure("上游节点使用了 Tarvel 的本机端口，请选择不同的端口。"));
    }
  }

  // 8. Bindings.
  auto bindings = BindingRules(settings.Bindings, out.Gated(out.BindTargets));
  if (!bindings) return std::unexpected(bindings.error());
  Lines B = std::move(*bindings);

  // 9. Early lines.
  Lines E;
  Lines account;
  if (ordinary || (!out.ClaudeRoute.empty() && (smartOn || capture))) {
    account = AccountRules(catalog.AccountMatch(disabled), S);
  }
  // The first account line goes ahead of the user rules and the second behind them. A non-empty
  // result from AccountRules must therefore hold at least two lines.
  if (!account.empty()) E.push_back(account[0]);
  append(E, std::move(U));
  if (!account.empty()) E.push_back(account[1]);
  if (ordinary) {
    if (google) {
      E.push_back(Scoped("RULE-SET,geosite-google", S, smartScope));
      E.push_back(Scoped("RULE-SET,geosite-google", "REJECT", smartScope));
    }
    append(E, std::move(O));
    append(E, endpointRules(settings.Nodes, "IN-NAME,tarvel-smart"));
    append(E, localRules(tunScope));
  }

  // 10. Base list and the fixed members.
  const bool earlyRules = !E.empty();
  Lines D = std::move(E);
  append(D, std::move(M));
  Object& config = out.Config;
  config.push_back("mode", "rule");
  config.push_back("allow-lan", false);
  config.push_back("log-level", "warning");
  config.push_back("unified-delay", true);
  config.push_back("tun", Object{{"enable", false}});
  if (earlyRules) config.set("find-process-mode", "strict");

  // 11. Capture.
  if (capture) {
    config.set("ipv6", true);
    config.set("find-process-mode", "strict");
    Object tun = TunConfig(device);
    tun.push_back("dns-mode", "hijack");
    // Uses set because step 10 has already added a disabled tun member.
    config.set("tun", std::move(tun));
    if (earlyRules || fullTun) config.set("sniffer", Sniffer(false));
    Lines T;
    if (fullTun) {
      if (smartOn || ordinary) {
        auto lines = smartRules(remaining, out.Gated(out.RouteTargets), "", P, smart, S);
        if (!lines) return std::unexpected(lines.error());
        T = std::move(*lines);
      } else {
        // The second line refuses what the first does not take.
        T = {"MATCH," + S, "MATCH,REJECT"};
      }
      if (ordinary) {
        Lines head = endpointRules(settings.Nodes, "IN-TYPE,TUN");
        // These two lines go ahead of T. When their group is on PASS the core carries on with the
        // rules below, so T decides; the defaults are set in step 15.
        head.push_back("NETWORK,UDP,tarvel-smart-policy");
        head.push_back("MATCH,tarvel-tun-policy");
        T = joined(std::move(head), std::move(T));
      }
    } else {
      // Without any of these, every captured connection would end at MATCH,DIRECT and capturing
      // would achieve nothing.
      if (B.empty() && !earlyRules && out.ClaudeRoute.empty()) {
        return std::unexpected(failure("请先添加至少一个应用绑定。"));
      }
      T = {"MATCH,DIRECT"};
    }
    // In the excluded case, full TUN with smart or ordinary, smartRules has already been given P.
    if (!P.empty() && (!fullTun || !(smartOn || ordinary))) T = joined(AccountRules(P, S), std::move(T));
    // Bindings must come before T, which ends in a rule that matches everything.
    append(D, std::move(B));
    append(D, std::move(T));
  } else {
    // Without capture, a connection that no earlier rule took is refused.
    D.push_back("MATCH,REJECT");
  }

  // 12. Single route.
  if (settings.Single && !ordinary && !smartOn && !capture) {
    auto kept = std::find_if(out.Listeners.begin(), out.Listeners.end(), [&](const Object& l) {
      const std::string* proxy = textMember(l, "proxy");
      return proxy != nullptr && *proxy == out.SelectedTarget;
    });
    if (kept != out.Listeners.end()) {
      // Moved out first, because clear() would destroy it.
      Object only = std::move(*kept);
      out.Listeners.clear();
      out.Listeners.push_back(std::move(only));
      // The trailing dash keeps "tarvel-1" from also matching the proxies of "tarvel-10".
      std::string prefix = *textMember(out.Listeners.front(), "name") + "-";
      std::erase_if(out.Proxies, [&](const Object& p) {
        const std::string* name = textMember(p, "name");
        return name == nullptr || !name->starts_with(prefix);
      });
    }
  }

  // 13. Pick groups of the remaining listeners.
  for (Object& pick : pickGroups) {
    const std::string& name = *textMember(pick, "name");
    // Decided before the group is moved, since name is a reference into pick.
    bool kept = std::any_of(out.Listeners.begin(), out.Listeners.end(),
                            [&](const Object& l) { return name.starts_with(*textMember(l, "name") + "-"); });
    if (kept) out.Groups.push_back(std::move(pick));
  }

  // 14. DNS.
  std::vector<std::string> Tl;
  for (const Object& l : out.Listeners) {
    if (const std::string* proxy = textMember(l, "proxy")) Tl.push_back(*proxy);
  }
  // At least one listener has a target here, as there is at least one route. A single target is
  // named directly; several get a group to choose from.
  std::string dnsTarget = Tl.size() == 1 ? Tl.front() : std::string("tarvel-dns");
  if (Tl.size() > 1) out.Groups.push_back(selector("tarvel-dns", Tl));
  // S has this value only with two or more routes and a feature that rules out step 12, so Tl
  // still lists all routes.
  if (S == kSelectedRoute) out.Groups.push_back(selector(kSelectedRoute, Tl));
  Object dns = dnsBlock(dnsTarget);
  // Pointers into out.Proxies, which must not grow or shrink while they are in use.
  std::vector<NodeOptions*> proxies;
  proxies.reserve(out.Proxies.size());
  for (Object& p : out.Proxies) proxies.push_back(&p);
  // Gets the DNS block and the proxies together, so the block is stored in the configuration only
  // after this call.
  if (auto applied = ApplyNodeDNS(dns, proxies); !applied) return std::unexpected(applied.error());
  config.set("dns", std::move(dns));

  // 15. Policy groups of the ordinary node.
  if (ordinary) {
    // The first member is the default. With smartOn, PASS lets traffic go on to the rules below;
    // without it, it is refused or, for the TUN group, sent to S.
    out.Groups.push_back(selector("tarvel-smart-policy", smartOn ? Lines{"PASS", "REJECT"} : Lines{"REJECT", "PASS"}));
    if (fullTun) out.Groups.push_back(selector("tarvel-tun-policy", smartOn ? Lines{"PASS", S} : Lines{S, "PASS"}));
  }

  // 16. Exit guards and listener rules.
  const bool exitGuardOn = settings.ExitGuard.value_or(true);
  Lines listenerLines;
  bool madeListenerLines = false;
  if (!diagnostic) {
    const std::string CM = catalog.ClaudeMatch();
    const std::string AM = catalog.AccountMatch(disabled);
    for (Object& l : out.Listeners) {
      const std::string* proxy = textMember(l, "proxy");
      if (proxy == nullptr) continue;
      // Copied because the pointer dies with the erase on the next line.
      std::string X = *proxy;
      l.erase("proxy");
      const std::string L = *textMember(l, "name");
      // Step 12 may have removed listeners, so the position in the list is not the route's index:
      // "tarvel-3" gives 3 and thus settings.Routes[2].
      std::size_t n = std::stoul(L.substr(std::string_view("tarvel-").size()));
      const Route& route = settings.Routes[n - 1];
      const RouteFacts& fact = facts[n - 1];
      bool isClaudeRoute = !out.ClaudeRoute.empty() && route.Name == out.ClaudeRoute;
      // The Claude route normally goes through kClaudeGuard instead; it gets a guard of its own
      // only if it is also ExitOnly.
      bool guarded = route.Mode != kFrontVpn && !fact.expected.empty() && (!isClaudeRoute || route.ExitOnly);
      std::string guard;
      if (guarded) {
        guard = L + "-guard";
        // By default the guard refuses until its target X is picked; with the exit guard off, X
        // comes first.
        out.Groups.push_back(selector(guard, exitGuardOn ? Lines{"REJECT", X} : Lines{X, "REJECT"}));
      }
      std::string R = isClaudeRoute ? std::string(kClaudeGuard) : guarded ? guard : X;
      if (route.ExitOnly) {
        append(listenerLines, ExitOnlyRules(L, X, guard, R, CM));
      } else {
        std::string front = route.Mode == kFrontProxy || route.Mode == kFrontVpn ? L + "-front" : "DIRECT";
        append(listenerLines, RouteRules(L, X, R, front, CM, AM));
      }
      madeListenerLines = true;
    }
    if (!CM.empty() && madeListenerLines) config.set("find-process-mode", "strict");
  }

  // 17. Rule providers.
  if (ordinary || (smartOn && smart.Default.empty()) || madeListenerLines) {
    config.set("rule-providers", ruleProviderBlock());
  }

  // 18. Claude guard.
  const bool explicitlyOff = settings.ExitGuard.has_value() && !*settings.ExitGuard;
  if (!out.ClaudeRoute.empty() && !diagnostic) {
    std::unordered_set<std::string> bound;
    for (const auto& [name, target] : out.BindTargets) bound.insert(target);
    Lines members = explicitlyOff ? Lines{"PASS", "REJECT"} : Lines{"REJECT", "PASS"};
    for (const std::string& t : Tl) {
      // Offers only targets that bindings may use, which excludes kFrontVpn routes.
      if (bound.contains(t)) members.push_back(t);
    }
    out.Groups.push_back(selector(kClaudeGuard, members));
    config.set("find-process-mode", "strict");
    D = joined(AccountRules(catalog.ClaudeMatch(), kClaudeGuard), std::move(D));
  }

  // 19. The smart listener's policy switch.
  if (ordinary) D = joined({"IN-NAME,tarvel-smart,tarvel-smart-policy"}, std::move(D));

  // 20. Verdicts and fence.
  if (!diagnostic) {
    std::string V = S;
    std::string C = out.ClaudeRoute.empty() ? "" : std::string(kClaudeGuard);
    std::string K = out.ClaudeRoute;
    // The selection names a route that no longer exists. SelectedTarget has fallen back to the
    // first route, so these verdicts are switched to REJECT and no Claude route is assumed.
    if (!settings.Selected.empty() && !out.RouteTargets.contains(settings.Selected)) {
      V = "REJECT";
      C.clear();
      K.clear();
    }
    Lines head = std::move(listenerLines);
    append(head, ProtectedMailRules(V, C));
    D = joined(std::move(head), std::move(D));
    auto claude = ClaudeAssignments(out.ActiveRules);
    if (!claude) return std::unexpected(claude.error());
    Lines F = claudeFence(claude->refused, "", {});
    append(F, claudeFence(claude->assigned, K, settings.Routes));
    append(F, ClaudeDomainRules(catalog.ClaudeDomainMatch(), K, settings.Routes));
    // The group is made only if there are lines, as nothing else would point to it.
    if (!F.empty()) {
      out.Groups.push_back(
          selector("tarvel-claude-domain-fence", explicitlyOff ? Lines{"PASS", "REJECT"} : Lines{"REJECT", "PASS"}));
      D = joined(std::move(F), std::move(D));
    }
  }

  // 21. Rules.
  config.set("rules", textArray(D));
  return out;
}

}  // namespace coreconfig
