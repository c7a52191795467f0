/*
 * Compares the lookup tables with expectations rebuilt from the catalog's own JSON or from the
 * system's country list, and pins a few counts and names by hand. Domain rules are checked through
 * a table of accepted and refused hosts. Because the real built-in catalog is used, an edit to its
 * services or categories can require new numbers here.
 */
#include "desktop/settings/service_catalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "tarvel/build_values.h"

namespace tarvel::settings {
namespace {

// Assumes that the list exists and that the entries passed over have text ids, since the pointers
// are used unchecked. The fallback is static because a reference is returned.
const json::Value& ai_entry(std::string_view id) {
  for (const json::Value& entry : load_service_catalog().get("ai")->as_array()) {
    if (entry.get("id")->as_string() == id) return entry;
  }
  static const json::Value none;
  return none;
}

std::vector<std::string> strings(const json::Value* list) {
  std::vector<std::string> out;
  for (const json::Value& v : list->as_array()) out.push_back(v.as_string());
  return out;
}

TEST(ServiceCatalogLookups, ServiceDomainsAreTheCatalogsOwnAiLists) {
  // The numbers are the domain counts of the built-in catalog and must follow when a domain is
  // added or removed.
  const std::pair<const char*, std::size_t> services[] = {{"claude", 4}, {"openai", 6}, {"antigravity", 14}};
  for (const auto& [id, size] : services) {
    SCOPED_TRACE(id);
    const auto* domains = service_domains(id);
    ASSERT_NE(domains, nullptr);
    EXPECT_EQ(domains->size(), size);
    EXPECT_EQ(*domains, strings(ai_entry(id).get("domains")));
  }
  EXPECT_EQ(service_domains("gmail"), nullptr);  // mail providers are not services
  EXPECT_EQ(service_domains("Claude"), nullptr);
  EXPECT_EQ(claude_service_domains(), *service_domains("claude"));
}

TEST(ServiceCatalogLookups, HostTableEndsWithTheTwoClientHosts) {
  std::vector<std::string> expected;
  for (const auto& [id, domains] : service_domain_map()) {
    for (const auto& d : domains) {
      // Mirrors OrderedTextMap::insert, where a repeated host appears once, at its first place.
      if (std::find(expected.begin(), expected.end(), d) == expected.end()) expected.push_back(d);
    }
  }
  // Both hosts are appended without a search, so the test also demands that no service lists them:
  // the table would then keep the earlier place and the orders would differ.
  expected.push_back(build_values::claude_code_docs_host);
  expected.push_back(build_values::codex_cloud_host);
  std::vector<std::string> hosts;
  for (const auto& [host, id] : domain_service_ids().entries()) hosts.push_back(host);
  EXPECT_EQ(hosts, expected);
  EXPECT_EQ(*domain_service_ids().find(build_values::codex_cloud_host), "codex");
  EXPECT_EQ(*domain_service_ids().find(build_values::claude_code_docs_host), "claude-code");
  // Holds only while no later service lists the same first domain, as the later id would replace
  // this one.
  EXPECT_EQ(*domain_service_ids().find(service_domains("openai")->front()), "openai");
}

TEST(ServiceCatalogLookups, CategoriesAndClientExecutables) {
  const auto& ids = category_ids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"claude", "gpt", "google", "mail", "auxiliary"}));
  EXPECT_EQ(catalog_category_ids().size(), 5u);

  const auto& kinds = client_executable_kinds();
  // The rows add 4 + 2 + 8 + 5 names, and 19 entries means that no two of them become equal once
  // lowered.
  EXPECT_EQ(kinds.entries().size(), 19u);
  EXPECT_EQ(*kinds.find("claude setup.exe"), "claude");
  EXPECT_EQ(*kinds.find("openai.exe"), "codex");
  EXPECT_EQ(*kinds.find("antigravity ide.exe"), "antigravity");
  EXPECT_EQ(kinds.find("Claude.exe"), nullptr);  // keys are lower case
}

TEST(ServiceCatalogLookups, CountryCodesAreTheAssignedOnesAndKosovo) {
  // The time zone database lists the assigned ISO 3166-1 codes.
  std::ifstream table("/usr/share/zoneinfo/iso3166.tab");
  // Reading the zone file is a hard requirement: on a system without it the test fails instead of
  // being skipped.
  ASSERT_TRUE(table);
  std::set<std::string> expected{"XK"};
  for (std::string line; std::getline(table, line);) {
    // The code is the text before the first tab; lines starting with "#" are the table's own
    // remarks.
    if (!line.empty() && line[0] != '#') expected.insert(line.substr(0, line.find('\t')));
  }
  const auto& codes = chrome_probe_countries();
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()), expected);
  EXPECT_EQ(codes.size(), 250u);
  // "UK" is not the assigned code, which is GB. The lower-case and space-led forms show that the
  // lookup does not normalise, and "" that splitting leaves no empty piece.
  for (std::string_view absent : {"UK", "us", "EU", " US", ""}) EXPECT_FALSE(codes.contains(absent)) << absent;
}

TEST(ServiceCatalog, DomainRuleMatches) {
  struct Case {
    const char* kind;
    const char* value;
    const char* host;
    bool matches;
  };
  // Each refusal differs from an accepted host in one respect, such as a missing dot boundary, an
  // extra label or a missing last letter. In "a*b*c" against "aXbYbZc" the second star has to
  // stretch over "YbZ" before "c" fits.
  const Case cases[] = {
      {"DOMAIN", "claude.ai", "claude.ai", true},
      {"DOMAIN", "claude.ai", "api.claude.ai", false},
      {"DOMAIN-SUFFIX", "claude.ai", "claude.ai", true},
      {"DOMAIN-SUFFIX", "claude.ai", "api.claude.ai", true},
      {"DOMAIN-SUFFIX", "claude.ai", "notclaude.ai", false},
      {"DOMAIN-SUFFIX", "claude.ai", "ai", false},
      {"DOMAIN-WILDCARD", "*.claude.ai", "api.claude.ai", true},
      {"DOMAIN-WILDCARD", "*.claude.ai", "claude.ai", false},
      {"DOMAIN-WILDCARD", "*.claude.ai", "a.b.claude.ai", false},
      {"DOMAIN-WILDCARD", "ci*.example.com", "ci.example.com", true},
      {"DOMAIN-WILDCARD", "ci*.example.com", "city.example.com", true},
      {"DOMAIN-WILDCARD", "ci*.example.com", "acity.example.com", false},
      {"DOMAIN-WILDCARD", "a*b*c.x", "aXbYbZc.x", true},
      {"DOMAIN-WILDCARD", "a*b*c.x", "aXbYbZ.x", false},
      {"DOMAIN-KEYWORD", "claude", "claude.ai", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.value + " " + c.host);
    EXPECT_EQ(domain_rule_matches(c.kind, c.value, c.host), c.matches);
  }
}

}  // namespace
}  // namespace tarvel::settings
