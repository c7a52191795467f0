// coreconfig-dump: reads routing settings JSON on standard input and prints what the core
// configuration builder makes of them. Without a view flag it prints the whole configuration
// as the probe hands it out (compact JSON, member names sorted), or {"error": text}.
//   --device D       the TUN device name (TarvelTun unless given)
//   --diagnostic     build without guards, per-listener rules, verdicts and fences
//   --decoded        the settings as decoded, as JSON
//   --proxies        every route expanded into its chained proxies and pick groups, as JSON
//   --validate       check each proxy as the service does
//   --rules          each rule list in its own section: local exceptions, user rules,
//                    bindings, Claude, account and mail rules, every route's rules, smart
//                    routing and the proxy servers' endpoints. A route resolves to its last
//                    hop (tarvel-N-exit, ...) or its pick group; smart routing sends its
//                    selected traffic to tarvel-selected-route.
//   --inbound NAME   scope the user rules to one listener
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "common/json/compact.h"
#include "common/json/py_text.h"
#include "common/sys/files.h"
#include "coreconfig/build.h"
#include "coreconfig/nodes.h"
#include "coreconfig/rules.h"
#include "common/text/unicode.h"
#include "coreconfig/settings.h"

namespace {

namespace json = tarvel::json;
using namespace coreconfig;

// The program turns settings from standard input into either one whole configuration or a set of
// partial views. The whole configuration comes from the builder in one call, while the views
// decode the settings once and call the builder's parts directly. The proxy and rule views share
// the names made by listener and routeTarget, so a target printed in a rule is meant to be a proxy
// or group printed in the other view. Results go to standard output and diagnostics to standard
// error.
json::Value textList(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// Lists keep the order of the decoded settings, which matters for routes because their position
// gives them their tarvel-N name.
json::Value decodedJSON(const Settings& s) {
  json::Array routes;
  for (const Route& r : s.Routes) {
    json::Array combos;
    for (const auto& c : r.Combos) combos.push_back(textList(c));
    routes.push_back(json::Object{{"name", r.Name},         {"mode", r.Mode},     {"entry", r.Entry},
                                  {"front", r.Front},       {"tunnel", r.Tunnel}, {"exit", r.Exit},
                                  {"expected", r.Expected}, {"chain", textList(r.Chain)},
                                  {"combos", json::Value(std::move(combos))},     {"port", r.Port},
                                  {"exit_only", r.ExitOnly}});
  }
  json::Object nodes;
  for (const auto& [name, options] : s.Nodes) nodes.push_back(name, options);
  json::Array bindings;
  for (const Binding& b : s.Bindings) {
    bindings.push_back(json::Object{{"kind", b.Kind}, {"process", b.Process}, {"route", b.Route}});
  }
  json::Array rules;
  for (const Rule& r : s.Smart.Rules) rules.push_back(RuleJSON(r));
  json::Array categories;
  for (const Category& c : s.Smart.Categories) {
    categories.push_back(json::Object{{"id", c.ID}, {"name", c.Name}, {"enabled", c.Enabled}});
  }
  // A problem in the smart routing part does not fail the decoding: its message is kept and shown
  // as "invalid", which is null when there is none.
  json::Object smart{{"enabled", s.Smart.Enabled},
                     {"port", s.Smart.Port},
                     {"default", s.Smart.Default},
                     {"ordinary_node", s.Smart.Ordinary},
                     {"rules", json::Value(std::move(rules))},
                     {"categories", json::Value(std::move(categories))},
                     {"invalid", s.Smart.invalid ? json::Value(s.Smart.invalid->message) : json::Value()}};
  // exit_guard_enabled has three states: true, false, and null when the settings leave it open.
  return json::Object{{"routes", json::Value(std::move(routes))},
                      {"nodes", json::Value(std::move(nodes))},
                      {"bindings", json::Value(std::move(bindings))},
                      {"app_capture", s.Capture},
                      {"tun_scope", s.Scope},
                      {"system_proxy_route", s.Selected},
                      {"single_route", s.Single},
                      {"smart_routing", json::Value(std::move(smart))},
                      {"exit_guard_enabled", s.ExitGuard ? json::Value(*s.ExitGuard) : json::Value()},
                      {"system_guard_enabled", s.Guarded}};
}

// Positions count from 0 and names from 1, so the first route is "tarvel-1".
std::string listener(std::size_t i) { return "tarvel-" + std::to_string(i + 1); }

// The proxy or group that carries a route, by the names the expansion gives.
std::string routeTarget(const Route& r, std::size_t i) {
  // A route with combos is reached through its group, for example "tarvel-1-pick", and its legs
  // are not looked at.
  if (r.HasCombos) return listener(i) + "-pick";
  auto hops = legs(r);
  // The last leg is the one to target, since it is the end of the chain. A second route whose last
  // leg has the key "exit" gives "tarvel-2-exit"; one without legs gives plain "tarvel-2".
  return hops.empty() ? listener(i) : listener(i) + "-" + hops.back().key;
}

// Output is written only after every route has expanded. The first route that fails ends the
// function with nothing on standard output and false as the result.
bool printProxies(const Settings& s, bool validate) {
  json::Array proxies, groups;
  for (std::size_t i = 0; i < s.Routes.size(); ++i) {
    const Route& r = s.Routes[i];
    std::string name(tarvel::text::trim_space(r.Name));
    if (r.HasCombos) {
      // A route with combos yields several proxies and one group that picks among them; any other
      // route adds proxies only.
      auto v = variable(s, name, listener(i), validate, r);
      if (!v) {
        std::cerr << "coreconfig-dump: " << v.error().message << "\n";
        return false;
      }
      for (auto& p : v->proxies) proxies.push_back(std::move(p));
      groups.push_back(std::move(v->pick));
      continue;
    }
    auto p = path(s, name, listener(i), legs(r), validate);
    if (!p) {
      std::cerr << "coreconfig-dump: " << p.error().message << "\n";
      return false;
    }
    for (auto& proxy : *p) proxies.push_back(std::move(proxy));
  }
  json::PyJsonOptions options;
  options.indent = 2;
  std::cout << json::py_json_dumps(json::Object{{"proxies", json::Value(std::move(proxies))},
                                                {"proxy-groups", json::Value(std::move(groups))}},
                                   options)
            << "\n";
  return true;
}

// Prints every section even after one has failed, and returns false if any did, so one bad list
// does not hide the others.
bool printRules(const Settings& s, const Catalog& catalog, std::string_view inbound) {
  Targets targets;
  for (std::size_t i = 0; i < s.Routes.size(); ++i) {
    // Rules and bindings refer to routes by name, so this maps each trimmed name to the proxy or
    // group that carries the route.
    targets.emplace(std::string(tarvel::text::trim_space(s.Routes[i].Name)), routeTarget(s.Routes[i], i));
  }
  bool ok = true;
  auto section = [&](std::string_view title, const Result<std::vector<std::string>>& lines) {
    // The title is printed before the result is checked, so a failed section shows up as a heading
    // with no lines under it.
    std::cout << "# " << title << "\n";
    if (!lines) {
      std::cerr << "coreconfig-dump: " << title << ": " << lines.error().message << "\n";
      ok = false;
      return;
    }
    for (const std::string& line : *lines) std::cout << line << "\n";
  };
  // If this fails, the work goes on with no rules and no disabled categories. The "active rules"
  // heading appears only in that case, to report the error.
  auto active = activeRules(s.Smart, catalog);
  std::vector<Rule> rules = active ? active->rules : std::vector<Rule>{};
  std::vector<std::string> disabled = active ? active->disabled : std::vector<std::string>{};
  if (!active) section("active rules", std::unexpected(active.error()));
  section("local", localRules(inbound));
  section("user rules", UserRules(rules, targets, inbound, false));
  section("bindings", BindingRules(s.Bindings, targets));

  // The selected route (the first unless another is named) guards Claude when it has an
  // expected exit IP.
  std::string claudeRoute;
  for (std::size_t i = 0; i < s.Routes.size(); ++i) {
    const Route& r = s.Routes[i];
    // The first route is always taken and a later one only when it is the selected one.
    if (i != 0 && r.Name != s.Selected) continue;
    // Clearing first lets the selected route replace the first even when it has no expected IP.
    // With r1 expecting an IP and r2 selected without one, the result is empty, not r1.
    claudeRoute.clear();
    // A route in this mode never becomes the guarded route, even with an expected IP.
    if (r.Mode != "前置+VPN" && !expected(s, r).empty()) claudeRoute = r.Name;
  }
  auto claude = ClaudeAssignments(rules);
  if (claude) {
    // Rules are tried from the top, so the refused assignments, fenced with no route, stand before
    // the assigned ones, and the catalog's domains come last.
    std::vector<std::string> lines = claudeFence(claude->refused, "", s.Routes);
    for (auto& l : claudeFence(claude->assigned, claudeRoute, s.Routes)) lines.push_back(std::move(l));
    for (auto& l : ClaudeDomainRules(catalog.ClaudeDomainMatch(), claudeRoute, s.Routes)) lines.push_back(std::move(l));
    section("claude", lines);
  } else {
    section("claude", std::unexpected(claude.error()));
  }
  // Two conditions with separate targets form this section: the account match, which takes the
  // disabled categories into account, and below it the Claude match, which does not.
  std::vector<std::string> account = AccountRules(catalog.AccountMatch(disabled), "tarvel-selected-route");
  for (auto& l : AccountRules(catalog.ClaudeMatch(), "tarvel-claude-guard")) account.push_back(std::move(l));
  section("account", account);
  section("mail", ProtectedMailRules("tarvel-selected-route", "tarvel-claude-guard"));

  std::string claudeCondition = catalog.ClaudeMatch();
  std::string accountCondition = catalog.AccountMatch(disabled);
  for (std::size_t i = 0; i < s.Routes.size(); ++i) {
    const Route& r = s.Routes[i];
    std::string target = routeTarget(r, i);
    std::string title = "route " + listener(i);
    // An exit-only route gets a rule list of its own, with a guard named after its listener such
    // as "tarvel-1-guard", and skips the ordinary route rules.
    if (r.ExitOnly) {
      section(title, ExitOnlyRules(listener(i), target, listener(i) + "-guard", "tarvel-claude-guard", claudeCondition));
      continue;
    }
    // Only these two modes have a front proxy to name, so the first route in one of them passes
    // "tarvel-1-front" and any other mode passes DIRECT.
    bool front = r.Mode == "前置代理" || r.Mode == "前置+VPN";
    section(title, RouteRules(listener(i), target, "tarvel-claude-guard", front ? listener(i) + "-front" : "DIRECT",
                              claudeCondition, accountCondition));
  }
  // With the mail category disabled the condition is an empty string, so no mail match reaches the
  // smart rules.
  std::string mail =
      std::find(disabled.begin(), disabled.end(), "mail") == disabled.end() ? catalog.MailMatch() : std::string();
  section("smart", smartRules(rules, targets, "tarvel-smart", mail, s.Smart, "tarvel-selected-route"));
  // The endpoint rules are scoped to the smart routing listener by this condition.
  section("endpoints", endpointRules(s.Nodes, "IN-NAME,tarvel-smart"));
  return ok;
}

// One configuration object: the base members with the three lists, groups only when there are any.
json::Value assemble(Layout layout) {
  // Moves the objects out of the list it is given, so each list can be converted only once. That
  // is fine here because the layout was passed by value and ends with this function.
  auto list = [](std::vector<json::Object>& objects) {
    json::Array out;
    out.reserve(objects.size());
    for (json::Object& o : objects) out.emplace_back(std::move(o));
    return json::Value(std::move(out));
  };
  json::Object config = std::move(layout.Config);
  config.set("proxies", list(layout.Proxies));
  config.set("listeners", list(layout.Listeners));
  // Without groups the member is left out altogether and not written as an empty list.
  if (!layout.Groups.empty()) config.set("proxy-groups", list(layout.Groups));
  return config;
}

// Success and refusal both print exactly one JSON object on standard output, so a caller can parse
// the output either way and tell them apart by "error" or by the exit code, 0 or 1.
int printConfig(std::string_view input, std::string_view device, bool validate, bool diagnostic) {
  // Sorted member names make the text independent of the order in which the members were set.
  auto answer = [](const json::Value& v) { std::cout << json::compact_json(v, {.sort_keys = true}) << "\n"; };
  auto refuse = [&](const std::string& message) {
    answer(json::Object{{"error", message}});
    return 1;
  };
  auto settings = DecodeSettings(input);
  if (!settings) {
    // The decoder's own message goes to standard error only; the JSON answer carries a fixed text.
    // Catalog and build errors below pass their message on unchanged.
    std::cerr << "coreconfig-dump: " << settings.error().message << "\n";
    return refuse("链路设置格式无效。");
  }
  auto catalog = LoadCatalog();
  if (!catalog) return refuse(catalog.error().message);
  auto layout = Build(*settings, device, validate, diagnostic, *catalog);
  if (!layout) return refuse(layout.error().message);
  answer(assemble(std::move(*layout)));
  return 0;
}

// Exit code 2 marks a wrong command line, apart from 1 for input or configuration that failed.
int usage() {
  std::cerr << "usage: coreconfig-dump [--device D] [--validate] [--diagnostic] < settings.json\n"
               "       coreconfig-dump [--decoded] [--proxies [--validate]] [--rules [--inbound NAME]]"
               " < settings.json\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool decoded = false, rules = false, proxies = false, validate = false, diagnostic = false;
  std::string inbound, device = "TarvelTun";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--decoded") {
      decoded = true;
    } else if (a == "--rules") {
      rules = true;
    } else if (a == "--proxies") {
      proxies = true;
    } else if (a == "--validate") {
      validate = true;
    } else if (a == "--diagnostic") {
      diagnostic = true;
    } else if (a == "--device" && i + 1 < argc) {
      // The next argument is taken as the value whatever it looks like. As the last argument,
      // --device has no value, fails the condition and ends in the usage text.
      device = argv[++i];
    } else if (a == "--inbound" && i + 1 < argc) {
      inbound = argv[++i];
    } else {
      return usage();
    }
  }
  bool view = decoded || rules || proxies;
  // The views never call the builder as a whole, so these two options would have no effect there
  // and are refused. The device is compared by value, so naming the default explicitly still
  // passes.
  if (view && (diagnostic || device != "TarvelTun")) return usage();
  // Input is read only once the arguments are accepted, so a wrong command line ends without
  // waiting for it.
  auto read = tarvel::sys::read_standard_input();
  if (!read) {
    std::cerr << "coreconfig-dump: standard input: " << read.error().text() << "\n";
    return 1;
  }
  std::string input = std::move(*read);
  if (!view) return printConfig(input, device, validate, diagnostic);
  auto settings = DecodeSettings(std::string_view(input));
  if (!settings) {
    std::cerr << "coreconfig-dump: " << settings.error().message << "\n";
    return 1;
  }
  // The views can be combined and come out in the order decoded, proxies, rules, whatever the
  // order of the flags.
  if (decoded) {
    json::PyJsonOptions options;
    options.indent = 2;
    std::cout << json::py_json_dumps(decodedJSON(*settings), options) << "\n";
  }
  bool ok = true;
  // The call stands left of "&& ok" so that it always runs. For the rules below this means they
  // are printed even after the proxies failed, and the earlier failure still decides the exit
  // code.
  if (proxies) ok = printProxies(*settings, validate) && ok;
  if (rules) {
    // Loaded only for this view, so the other two work without a catalog. If loading fails,
    // whatever they printed is already out.
    auto catalog = LoadCatalog();
    if (!catalog) {
      std::cerr << "coreconfig-dump: " << catalog.error().message << "\n";
      return 1;
    }
    ok = printRules(*settings, *catalog, inbound) && ok;
  }
  return ok ? 0 : 1;
}
