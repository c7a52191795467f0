#include "service/policy.h"

#include <algorithm>
#include <set>

#include "coreconfig/build.h"
#include "tarvel/build_values.h"

namespace service {

namespace {

using tarvel::json::Array;
using tarvel::json::Object;

bool equalBindings(const std::vector<coreconfig::Binding>& a, const std::vector<coreconfig::Binding>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.Kind == y.Kind && x.Process == y.Process && x.Route == y.Route;
  });
}

Result<void> strictList(const Value& v, std::initializer_list<std::string_view> names) {
  if (!v.is_array()) return {};
  for (const Value& e : v.as_array()) {
    if (auto ok = knownFields(e, names); !ok) return ok;
  }
  return {};
}

// A list member: null leaves it absent; each element through the package's decoder.
template <typename T, typename Decode>
void decodeList(coreconfig::Decoder& d, const Value& m, std::optional<std::vector<T>>& out, std::string_view field,
                std::string_view type, Decode decode) {
  if (m.is_null()) {
    out.reset();
    return;
  }
  const std::string where = "Go struct field policy." + std::string(field);
  std::vector<T> list;
  d.list(m, list, where, [&](const Value& e, T& item) {
    auto decoded = decode(e);
    if (!decoded) {
      d.typeError(e, where, type);
    } else {
      item = *decoded;
    }
  });
  out = std::move(list);
}

Value bindingJSON(const coreconfig::Binding& b) {
  return Value(Object{{"kind", b.Kind}, {"process", b.Process}, {"route", b.Route}});
}

Value guardProxy(const std::string& name, const upstream& up) {
  return Value(Object{{"name", name},
                      {"type", "socks5"},
                      {"server", "127.0.0.1"},
                      {"port", up.Port},
                      {"username", "tarvel-guard"},
                      {"password", up.Password},
                      {"udp", false}});
}

}  // namespace

bool operator==(const policy& a, const policy& b) {
  if (a.Account != b.Account || a.DisabledCategories != b.DisabledCategories) return false;
  if (a.Bindings.has_value() != b.Bindings.has_value() || a.Rules.has_value() != b.Rules.has_value()) return false;
  if (a.Bindings && !equalBindings(*a.Bindings, *b.Bindings)) return false;
  if (a.Rules && !std::equal(a.Rules->begin(), a.Rules->end(), b.Rules->begin(), b.Rules->end(),
                             [](const auto& x, const auto& y) {
                               return x.Kind == y.Kind && x.Value == y.Value && x.Target == y.Target &&
                                      x.Category == y.Category;
                             })) {
    return false;
  }
  return true;
}

Result<std::optional<policy>> decodePolicyText(std::string_view text) {
  auto v = parseFirst(text);
  if (!v) return std::unexpected(v.error());
  return decodePolicy(*v);
}

Result<std::optional<policy>> decodePolicy(const Value& spec) {
  if (spec.is_null()) return std::optional<policy>{};
  if (auto ok = knownFields(spec, {"account", "bindings", "rules", "disabled_categories"}); !ok) {
    return std::unexpected(ok.error());
  }
  // Unknown members inside bindings and rules fail as well.
  for (const auto& m : spec.is_object() ? spec.as_object() : Object{}) {
    if (coreconfig::foldEqual(m.key, "bindings")) {
      if (auto ok = strictList(m.value, {"kind", "process", "route"}); !ok) return std::unexpected(ok.error());
    }
    if (coreconfig::foldEqual(m.key, "rules")) {
      if (auto ok = strictList(m.value, {"kind", "value", "target", "category"}); !ok) return std::unexpected(ok.error());
    }
  }
  policy p;
  coreconfig::Decoder d;
  d.fields(spec, "Go value", "main.policy", {"account", "bindings", "rules", "disabled_categories"},
           [&](std::size_t i, const Value& m) {
             switch (i) {
               case 0: d.text(m, p.Account, "Go struct field policy.account"); break;
               case 1: decodeList(d, m, p.Bindings, "bindings", "coreconfig.Binding", coreconfig::DecodeBinding); break;
               case 2: decodeList(d, m, p.Rules, "rules", "coreconfig.Rule", coreconfig::DecodeRule); break;
               case 3: d.textList(m, p.DisabledCategories, "Go struct field policy.disabled_categories"); break;
             }
           });
  if (!d.ok()) return fail(d.error().message);
  return std::optional<policy>(std::move(p));
}

Value policyJSON(const policy& p) {
  Object o;
  o.push_back("account", p.Account);
  Value bindings;
  if (p.Bindings) {
    Array list;
    for (const auto& b : *p.Bindings) list.push_back(bindingJSON(b));
    bindings = Value(std::move(list));
  }
  o.push_back("bindings", std::move(bindings));
  Value rules;
  if (p.Rules) {
    Array list;
    for (const auto& r : *p.Rules) list.push_back(coreconfig::RuleJSON(r));
    rules = Value(std::move(list));
  }
  o.push_back("rules", std::move(rules));
  if (!p.DisabledCategories.empty()) {
    Array d;
    for (const auto& c : p.DisabledCategories) d.push_back(Value(c));
    o.push_back("disabled_categories", Value(std::move(d)));
  }
  return Value(std::move(o));
}

Result<void> validate(const policy& p) {
  bool control = std::any_of(p.Account.begin(), p.Account.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  // C1 controls are U+0080..U+009F: C2 80..C2 9F in UTF-8.
  for (std::size_t i = 0; i + 1 < p.Account.size(); ++i) {
    auto a = static_cast<unsigned char>(p.Account[i]);
    auto b = static_cast<unsigned char>(p.Account[i + 1]);
    if (a == 0xc2 && b >= 0x80 && b <= 0x9f) control = true;
  }
  if (p.Account.size() > 1024 || control || !p.Bindings || !p.Rules || p.Bindings->size() > 8192 ||
      p.Rules->size() > 8192) {
    return fail("系统熔断规则无效");
  }
  static const std::set<std::string> categories = {"claude", "gpt", "google", "mail", "auxiliary"};
  for (const auto& c : p.DisabledCategories) {
    if (!categories.contains(c)) return fail("未知规则分类");
  }
  for (const auto& r : *p.Rules) {
    if (!coreconfig::Clean(r.Target, 1024)) return fail("分流目标无效");
  }
  for (const auto& b : *p.Bindings) {
    if (!coreconfig::Clean(b.Route, 1024) || b.Route == "DIRECT" || b.Route == "REJECT") return fail("应用绑定需要代理链路");
  }
  return {};
}

Result<guardConfiguration> guardConfig(const policy& p, const std::string& coreExecutable, const liveRoutes& live,
                                       const coreconfig::Catalog& catalog) {
  if (auto ok = validate(p); !ok) return std::unexpected(ok.error());
  const std::string fallbackName = !p.Account.empty() ? p.Account : live.Selected;
  std::set<std::string> names;
  for (const auto& r : *p.Rules) names.insert(r.Target);
  for (const auto& b : *p.Bindings) names.insert(b.Route);
  names.insert(p.Account);
  names.insert(fallbackName);
  for (const char* drop : {"", "DIRECT", "REJECT"}) names.erase(drop);

  guardConfiguration out;
  coreconfig::Targets targets;
  Array proxies;
  std::size_t k = 0;
  for (const std::string& name : names) {
    auto it = live.Routes.find(name);
    if (it == live.Routes.end()) {
      targets[name] = "REJECT";
    } else {
      std::string proxy = "guard-route-" + std::to_string(k);
      proxies.push_back(guardProxy(proxy, it->second));
      if (!it->second.Target.empty()) out.chains[proxy] = it->second.Target;
      targets[name] = proxy;
    }
    ++k;
  }
  auto target = [&](const std::string& name) -> std::string {
    auto it = targets.find(name);
    return it == targets.end() ? std::string() : it->second;
  };
  auto bindingRules = coreconfig::BindingRules(*p.Bindings, targets);
  if (!bindingRules) return fail(bindingRules.error().message);

  std::vector<std::string> rules = {"PROCESS-PATH," + coreExecutable + ",DIRECT"};
  if (!live.GuardDisabled) {
    std::string accountTarget = fallbackName == live.Selected && !target(fallbackName).empty() ? target(fallbackName) : "REJECT";
    auto claude = coreconfig::ClaudeAssignments(*p.Rules);
    if (!claude) return fail(claude.error().message);
    if (!claude->refused.empty()) rules.push_back(claude->refused + ",REJECT");
    for (const std::string& expression :
         {claude->assigned, catalog.accountMatch({"gpt", "google", "mail", "auxiliary"}, true),
          std::string("TARVEL-VERDICT,claude")}) {
      if (expression.empty()) continue;
      if (accountTarget != "REJECT") {
        auto account = coreconfig::AccountRules(expression, accountTarget);
        rules.insert(rules.end(), account.begin(), account.end());
      }
      rules.push_back(expression + ",REJECT");
    }
  }
  auto mail = coreconfig::ProtectedMailRules(target(fallbackName), "");
  rules.insert(rules.end(), mail.begin(), mail.end());
  rules.insert(rules.end(), bindingRules->begin(), bindingRules->end());
  auto user = coreconfig::UserRules(*p.Rules, targets, "", true);
  if (!user) return fail(user.error().message);
  rules.insert(rules.end(), user->begin(), user->end());
  if (!p.Account.empty()) {
    auto account = coreconfig::AccountRules(catalog.accountMatch(p.DisabledCategories, false), target(p.Account));
    rules.insert(rules.end(), account.begin(), account.end());
    if (std::find(p.DisabledCategories.begin(), p.DisabledCategories.end(), "mail") == p.DisabledCategories.end()) {
      auto mailAccount = coreconfig::AccountRules(catalog.MailMatch(), target(p.Account));
      rules.insert(rules.end(), mailAccount.begin(), mailAccount.end());
    }
  }
  if (live.Fallback) {
    proxies.push_back(guardProxy("guard-default", *live.Fallback));
    if (!live.Fallback->Target.empty()) out.chains["guard-default"] = live.Fallback->Target;
    auto local = coreconfig::GuardLocalRules();
    rules.insert(rules.end(), local.begin(), local.end());
    rules.push_back("NETWORK,UDP,REJECT");
    rules.push_back("MATCH,guard-default");
  } else {
    rules.push_back("MATCH,DIRECT");
  }
  std::string dnsSuffix;
  if (auto selected = live.Routes.find(live.Selected); selected != live.Routes.end()) {
    proxies.push_back(guardProxy("guard-dns", selected->second));
    if (!selected->second.Target.empty()) out.chains["guard-dns"] = selected->second.Target;
    dnsSuffix = "#guard-dns";
  } else if (live.Fallback) {
    dnsSuffix = "#guard-default";
  }
  Array nameservers;
  for (const char* doh : tarvel::build_values::public_doh_resolvers) nameservers.push_back(Value(std::string(doh) + dnsSuffix));
  Array ruleList;
  for (std::string& r : rules) ruleList.push_back(Value(std::move(r)));
  Object& c = out.config;
  c.push_back("mode", "rule");
  c.push_back("log-level", "warning");
  c.push_back("allow-lan", false);
  c.push_back("ipv6", true);
  c.push_back("find-process-mode", "always");
  c.push_back("proxies", Value(std::move(proxies)));
  c.push_back("rules", Value(std::move(ruleList)));
  c.push_back("profile", Value(Object{{"store-selected", false}, {"store-fake-ip", true}}));
  c.push_back("tun", Value(coreconfig::TunConfig("TarvelGuardTun")));
  c.push_back("sniffer", Value(coreconfig::Sniffer(true)));
  c.push_back("dns", Value(Object{{"enable", true},
                                  {"ipv6", true},
                                  {"enhanced-mode", "fake-ip"},
                                  {"fake-ip-range", "198.18.0.1/16"},
                                  {"nameserver", Value(std::move(nameservers))},
                                  {"fake-ip-filter", Value(Array{Value("localhost"), Value("*.local"), Value("*.lan")})}}));
  return out;
}

}  // namespace service
