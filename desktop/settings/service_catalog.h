// The built-in service catalog as the desktop reads it: the same catalog text the core
// configuration builder carries, compiled in once more for the desktop folders.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/json/value.h"

namespace tarvel::settings {

// The catalog's exact text.
std::string_view service_catalog_text();

// The whole catalog as an ordered value, parsed once; a text that does not parse stops
// the program.
const json::Value& load_service_catalog();

// Each entry of the catalog's `ai` list as (id, domains), in catalog order; an entry
// without a text id counts as "", and a repeated id keeps its first place and the later
// list. Built once.
const std::vector<std::pair<std::string, std::vector<std::string>>>& service_domain_map();

// An ordered table of texts with lookup by exact key; built once and then only read.
class OrderedTextMap {
 public:
  // A key already present keeps its place and takes the later value.
  void insert(std::string key, std::string value);
  const std::string* find(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A service's domains (exact, case-sensitive id); none for an unknown id. Mail providers
// are not services here.
const std::vector<std::string>* service_domains(std::string_view id);
// A copy of the `claude` service's domains; empty without one.
std::vector<std::string> claude_service_domains();
// The ids of the catalog's `categories`.
const std::unordered_set<std::string>& category_ids();
// Host to service id: every service domain in catalog order, then Claude Code's
// documentation host and Codex's cloud host.
const OrderedTextMap& domain_service_ids();
// Executable name, lower-cased with full Unicode case mapping, to AI client kind.
const OrderedTextMap& client_executable_kinds();
// The 249 assigned ISO 3166-1 alpha-2 codes and XK, upper case; asked exactly as given.
const std::unordered_set<std::string_view>& chrome_probe_countries();

}  // namespace tarvel::settings

namespace tarvel::settings {

// The `id` of each entry of the catalog's `categories` list, as an ordered copy of
// `category_ids`.
std::set<std::string> catalog_category_ids();

}  // namespace tarvel::settings

namespace tarvel::settings {

// One routing rule against a host already lower-cased: "DOMAIN" is equality,
// "DOMAIN-SUFFIX" equality or a subdomain, "DOMAIN-WILDCARD" label by label with "*"
// standing for any run of characters within a label; any other kind never matches.
bool domain_rule_matches(std::string_view kind, std::string_view value, std::string_view host);

}  // namespace tarvel::settings
