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

}  // namespace coreconfig
