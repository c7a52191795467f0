/*
 * Turns one decoded command into one answering event. The op picks a handler, which refuses
 * missing or undecodable settings with a fixed text, leaves the real work to coreconfig or the
 * given builder, and passes a later error message on under the command's id. Nothing is kept
 * between calls. Success is a "config" event carrying an object, or a bare "ok" when rules were
 * only checked.
 */
#include "probe/configure.h"

#include <utility>

#include "coreconfig/node_dns.h"
#include "probe/network.h"

namespace probe {

namespace {

template <typename Objects>
json::Value list(const Objects& objects) {
  json::Array out;
  out.reserve(objects.size());
  for (const auto& o : objects) out.emplace_back(o);
  return out;
}

json::Value textList(const std::vector<std::string>& texts) {
  json::Array out;
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

event configured(const command& cmd, json::Object config) {
  event e;
  e.kind = "config";
  e.id = cmd.id;
  e.config = std::move(config);
  return e;
}

// Absent settings are an error, while JSON null counts as a node without options and gives an
// empty config.
event nodeDNS(const command& cmd) {
  if (!cmd.settings || !(cmd.settings->is_object() || cmd.settings->is_null())) {
    return event::error(cmd.id, textNodeDNSInvalid);
  }
  json::Object node;
  if (cmd.settings->is_object()) node = coreconfig::untyped(*cmd.settings).as_object();
  json::Object dns;
  if (auto applied = coreconfig::ApplyNodeDNS(dns, {&node}); !applied) {
    return event::error(cmd.id, applied.error().message);
  }
  if (!dns.empty()) {
    dns.set("enable", true);
    dns.set("nameserver", textList(general_resolvers()));
    // find points into dns, so the value is copied out before set changes dns; without
    // default-nameserver it is null.
    json::Value bootstrap = dns.contains("default-nameserver") ? *dns.find("default-nameserver") : json::Value();
    dns.set("proxy-server-nameserver", std::move(bootstrap));
  }
  return configured(cmd, std::move(dns));
}

event checkRules(const command& cmd, const coreconfig::Catalog& catalog) {
  if (!cmd.settings) return event::error(cmd.id, textRulesInvalid);
  auto smart = coreconfig::DecodeSmartSettings(*cmd.settings);
  if (!smart) return event::error(cmd.id, textRulesInvalid);
  if (auto checked = CheckRules(*smart, catalog); !checked) return event::error(cmd.id, checked.error().message);
  event e;
  e.kind = "ok";
  e.id = cmd.id;
  return e;
}

event build(const command& cmd, const coreconfig::Catalog& catalog, const builder& buildLayout) {
  if (!cmd.settings) return event::error(cmd.id, textSettingsInvalid);
  auto settings = coreconfig::DecodeSettings(*cmd.settings);
  if (!settings) return event::error(cmd.id, textSettingsInvalid);
  auto layout = buildLayout(*settings, cmd.device, false, cmd.diagnostic, catalog);
  if (!layout) return event::error(cmd.id, layout.error().message);
  return configured(cmd, Assemble(*layout));
}

}  // namespace

// Any op other than the two named here is handled as build, even an unknown one.
event configure(const command& cmd, const coreconfig::Catalog& catalog, const builder& buildLayout) {
  if (cmd.op == "node_dns") return nodeDNS(cmd);
  if (cmd.op == "check_rules") return checkRules(cmd, catalog);
  return build(cmd, catalog, buildLayout);
}

// set replaces an entry of the same name that Config already holds. proxies and listeners are
// written even when empty, proxy-groups only when there are groups.
json::Object Assemble(const coreconfig::Layout& layout) {
  json::Object config = layout.Config;
  config.set("proxies", list(layout.Proxies));
  config.set("listeners", list(layout.Listeners));
  if (!layout.Groups.empty()) config.set("proxy-groups", list(layout.Groups));
  return config;
}

// The empty Targets leaves DIRECT and REJECT as the only valid rule targets. The default is
// checked after the rules, and only without an ordinary node: R2 alone is refused, R2 with one
// passes.
coreconfig::Result<void> CheckRules(const coreconfig::SmartSettings& smart, const coreconfig::Catalog& catalog) {
  auto active = coreconfig::activeRules(smart, catalog);
  if (!active) return std::unexpected(active.error());
  auto rules = coreconfig::UserRules(active->rules, coreconfig::Targets{}, "tarvel-smart", false);
  if (!rules) return std::unexpected(rules.error());
  if (!smart.Ordinary.empty()) return {};
  if (smart.Default.empty() || smart.Default == "DIRECT" || smart.Default == "REJECT") return {};
  return std::unexpected(coreconfig::Error{"分流规则引用的链路不存在：" + smart.Default});
}

}  // namespace probe
