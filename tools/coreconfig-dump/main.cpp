// coreconfig-dump: reads routing settings JSON on standard input and prints what the core
// configuration builder makes of them.
//   --decoded        the settings as decoded, as JSON
//   --rules          local exceptions, user rules and binding rules; route names resolve to
//                    their listener names (tarvel-1, tarvel-2, ...)
//   --inbound NAME   scope the user rules to one listener
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/json/py_text.h"
#include "coreconfig/rules.h"
#include "common/text/unicode.h"
#include "coreconfig/settings.h"

namespace {

namespace json = tarvel::json;
using namespace coreconfig;

json::Value textList(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& s : list) out.push_back(s);
  return out;
}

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
  json::Object smart{{"enabled", s.Smart.Enabled},
                     {"port", s.Smart.Port},
                     {"default", s.Smart.Default},
                     {"ordinary_node", s.Smart.Ordinary},
                     {"rules", json::Value(std::move(rules))},
                     {"categories", json::Value(std::move(categories))},
                     {"invalid", s.Smart.invalid ? json::Value(s.Smart.invalid->message) : json::Value()}};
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

bool printRules(const Settings& s, std::string_view inbound) {
  Targets targets;
  for (std::size_t i = 0; i < s.Routes.size(); ++i) {
    std::string_view name = tarvel::text::trim_space(s.Routes[i].Name);
    targets.emplace(std::string(name), "tarvel-" + std::to_string(i + 1));
  }
  bool ok = true;
  auto section = [&](std::string_view title, const Result<std::vector<std::string>>& lines) {
    std::cout << "# " << title << "\n";
    if (!lines) {
      std::cerr << "coreconfig-dump: " << title << ": " << lines.error().message << "\n";
      ok = false;
      return;
    }
    for (const std::string& line : *lines) std::cout << line << "\n";
  };
  section("local", localRules(inbound));
  section("user rules", UserRules(s.Smart.Rules, targets, inbound, false));
  section("bindings", BindingRules(s.Bindings, targets));
  return ok;
}

int usage() {
  std::cerr << "usage: coreconfig-dump (--decoded | --rules [--inbound NAME]) < settings.json\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool decoded = false, rules = false;
  std::string inbound;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--decoded") {
      decoded = true;
    } else if (a == "--rules") {
      rules = true;
    } else if (a == "--inbound" && i + 1 < argc) {
      inbound = argv[++i];
    } else {
      return usage();
    }
  }
  if (!decoded && !rules) return usage();
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto settings = DecodeSettings(std::string_view(input));
  if (!settings) {
    std::cerr << "coreconfig-dump: " << settings.error().message << "\n";
    return 1;
  }
  if (decoded) {
    json::PyJsonOptions options;
    options.indent = 2;
    std::cout << json::py_json_dumps(decodedJSON(*settings), options) << "\n";
  }
  if (rules && !printRules(*settings, inbound)) return 1;
  return 0;
}
