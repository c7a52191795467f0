// The rule vocabulary of the core configuration: checked rule conditions, scoping to one
// listener, route targets, user rules and program bindings; and the built-in catalog of
// outside services with the conditions made from it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "coreconfig/settings.h"

namespace coreconfig {

// Route name to the proxy or group that carries the route.
using Targets = std::map<std::string, std::string, std::less<>>;

// A rule limited to the traffic of one listener; an empty inbound leaves it unscoped.
std::string Scoped(std::string_view condition, std::string_view target, std::string_view inbound);
// The local-network exceptions, each sent DIRECT.
std::vector<std::string> localRules(std::string_view inbound);
// "DOMAIN-REGEX" for a domain pattern where "*" stands for a run of characters in one label.
std::string wildcardCondition(std::string_view pattern);
// A user's rule kind and value as a checked condition, or the message for the user.
Result<std::string> matcher(std::string_view kind, std::string_view value);
Result<std::string> Target(std::string_view name, const Targets& targets);
Result<std::vector<std::string>> UserRules(const std::vector<Rule>& rules, const Targets& targets,
                                           std::string_view inbound, bool stripNoResolve);
Result<std::vector<std::string>> BindingRules(const std::vector<Binding>& bindings, const Targets& targets);

// ---- The service catalog ----

struct Service {
  std::string ID;
  std::vector<std::string> Domains;
  std::vector<std::string> Exact;
  std::vector<std::string> Login;
  std::vector<std::string> Account;
  std::vector<std::string> Shared;
};

struct CatalogCategory {
  std::string ID;
};

struct Catalog {
  std::vector<Service> AI;
  std::vector<Service> Mail;
  std::vector<CatalogCategory> Categories;
  std::vector<std::string> MailImageHosts;
  std::vector<std::string> GeminiSupport;

  // The services of every category not disabled, with the AI clients' process conditions.
  std::string AccountMatch(const std::vector<std::string>& disabled) const;
  std::string ClaudeMatch() const;
  std::string ClaudeDomainMatch() const;
  std::string accountMatch(const std::vector<std::string>& disabled, bool domainsOnly) const;
  // The mail providers' protected pages.
  std::string MailMatch() const;
};

// The catalog text compiled into the program, byte for byte as shipped.
std::string_view catalogText();
Result<Catalog> LoadCatalog();
Result<Catalog> parseCatalog(std::string_view text);

// An AI client program group: its executable names and the category that protects it.
struct ProgramGroup {
  std::string_view group;
  std::string_view category;
  std::vector<std::string_view> names;
  std::string_view pathPattern;  // empty when the group has none
};
const std::vector<ProgramGroup>& programGroups();

// Executable file names of the programs to protect, sorted by bytes.
std::vector<std::string> AccountExecutables(const std::vector<std::string>& disabled);

// ---- Guard, account and mail rules ----

struct ClaudeConditions {
  std::string assigned;  // Claude domain rules with a route target
  std::string refused;   // Claude domain rules sent to REJECT
};
Result<ClaudeConditions> ClaudeAssignments(const std::vector<Rule>& rules);
// Keeps Claude traffic off every listener but the Claude route's and hands it to the guard.
std::vector<std::string> claudeFence(std::string_view condition, std::string_view claudeRoute,
                                     const std::vector<Route>& routes);
std::vector<std::string> ClaudeDomainRules(std::string_view condition, std::string_view claudeRoute,
                                           const std::vector<Route>& routes);
std::vector<std::string> AccountRules(std::string_view condition, std::string_view target);
std::vector<std::string> ProtectedMailRules(std::string_view target, std::string_view claudeTarget);
std::vector<std::string> GuardLocalRules();

// ---- Route and smart-routing rules ----

struct RuleProvider {
  std::string_view name;
  std::string_view behavior;
};
// The rule sets the rules name; each is a file "<name>.mrs" in the core's working folder.
const std::vector<RuleProvider>& ruleSetBehaviors();

struct ActiveRules {
  std::vector<Rule> rules;
  std::vector<std::string> disabled;  // ids of the category switches that are off
};
Result<ActiveRules> activeRules(const SmartSettings& smart, const Catalog& catalog);

// Every check-site condition with the target, each followed by a REJECT twin.
std::vector<std::string> appendCheckRules(std::vector<std::string> rules, std::string_view inbound,
                                          std::string_view target);
std::vector<std::string> RouteRules(std::string_view inbound, std::string_view target, std::string_view claudeTarget,
                                    std::string_view chinaTarget, std::string_view claudeCondition,
                                    std::string_view accountCondition);
std::vector<std::string> ExitOnlyRules(std::string_view inbound, std::string_view target, std::string_view guard,
                                       std::string_view claudeTarget, std::string_view claudeCondition);
Result<std::vector<std::string>> smartRules(const std::vector<Rule>& rules, const Targets& targets,
                                            std::string_view inbound, std::string_view mailCondition,
                                            const SmartSettings& smart, std::string_view selectedTarget);
// Connections to the proxy servers themselves stay direct; sorted by bytes.
std::vector<std::string> endpointRules(const std::map<std::string, NodeOptions>& nodes,
                                       std::string_view inboundCondition);

}  // namespace coreconfig
