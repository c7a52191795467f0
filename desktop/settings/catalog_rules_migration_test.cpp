#include "desktop/settings/catalog_rules_migration.h"

#include <gtest/gtest.h>

#include "common/json/reader.h"
#include "desktop/settings/service_catalog.h"

namespace tarvel::settings::catalog {
namespace {

const json::Value& provider(std::string_view id) {
  for (const json::Value& p : load_service_catalog().get("mail")->as_array()) {
    if (p.get("id")->as_string() == id) return p;
  }
  static const json::Value none;
  return none;
}

std::vector<std::string> hosts(std::string_view id, std::string_view member) {
  std::vector<std::string> out;
  if (const json::Value* list = provider(id).get(member)) {
    for (const json::Value& h : list->as_array()) out.push_back(h.as_string());
  }
  return out;
}

json::Value rule(std::string_view kind, std::string_view value, std::optional<json::Value> target) {
  json::Object r;
  r.push_back("kind", json::Value(std::string(kind)));
  r.push_back("value", json::Value(std::string(value)));
  if (target) r.push_back("target", *target);
  return json::Value(std::move(r));
}

json::Array legacy_rules(std::string_view id, const json::Value& target) {
  json::Array out;
  for (const std::string& h : hosts(id, "legacy")) out.push_back(rule("DOMAIN-SUFFIX", h, target));
  return out;
}

// The rules after the migration, as JSON.
json::Array migrated(json::Array rules) {
  json::Object doc;
  doc.push_back("rules", json::Value(std::move(rules)));
  Field<SmartRouting> smart = smart_routing_from_value(json::Value(std::move(doc)));
  EXPECT_TRUE(smart.get() != nullptr);
  migrate_smart_routing_rules(*smart.get());
  return smart_routing_to_value(*smart.get()).get("rules")->as_array();
}

// What the migration appends for a provider whose legacy rules all go to `target`,
// leaving out hosts in `present`.
json::Array additions(std::string_view id, const json::Value& target, const std::vector<std::string>& present = {}) {
  json::Array out;
  auto add = [&](const std::string& kind, const std::string& host) {
    if (std::find(present.begin(), present.end(), host) == present.end()) out.push_back(rule(kind, host, target));
  };
  std::vector<std::string> legacy = hosts(id, "legacy");
  for (const char* member : {"domains", "shared"}) {
    for (const std::string& h : hosts(id, member)) {
      bool wild = h.find('*') != std::string::npos;
      if (!wild && std::find(legacy.begin(), legacy.end(), h) != legacy.end()) continue;
      add(wild ? "DOMAIN-WILDCARD" : "DOMAIN-SUFFIX", h);
    }
  }
  for (const std::string& h : hosts(id, "exact")) add("DOMAIN", h);
  return out;
}

json::Array joined(json::Array a, const json::Array& b) {
  for (const auto& v : b) a.push_back(v);
  return a;
}

const json::Value kA("A");

TEST(CatalogRulesMigration, FullLegacyListGainsTheCurrentHostsAfterAllRules) {
  json::Array rules = legacy_rules("gmail", kA);
  rules.push_back(rule("DOMAIN", "other.example", json::Value("B")));
  json::Array expected = joined(rules, additions("gmail", kA));
  EXPECT_GT(expected.size(), rules.size());
  EXPECT_EQ(migrated(rules), expected);
  // The wildcard shared host and the exact host take their own kinds.
  bool wildcard = false;
  for (const auto& r : expected) wildcard = wildcard || r.get("kind")->as_string() == "DOMAIN-WILDCARD";
  EXPECT_TRUE(wildcard);
  json::Array outlook = legacy_rules("outlook", kA);
  json::Array after = migrated(outlook);
  EXPECT_EQ(after, joined(outlook, additions("outlook", kA)));
  EXPECT_EQ(*after.back().get("kind"), json::Value("DOMAIN"));
  // Again on its own result: nothing more.
  EXPECT_EQ(migrated(after), after);
}

TEST(CatalogRulesMigration, LegacyRulesMatchByLooseValueButExactKind) {
  json::Array loose = legacy_rules("icloud", kA);
  loose[0] = rule("DOMAIN-SUFFIX", "  ..." + [] {
    std::string h = hosts("icloud", "legacy")[0];
    for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  }() + " ", kA);
  EXPECT_EQ(migrated(loose).size(), loose.size() + additions("icloud", kA).size());
  json::Array lower_kind = legacy_rules("icloud", kA);
  lower_kind[0] = rule("domain-suffix", hosts("icloud", "legacy")[0], kA);
  EXPECT_EQ(migrated(lower_kind), lower_kind);
}

TEST(CatalogRulesMigration, ProviderWithoutOneCommonTargetGainsNothing) {
  struct Case {
    const char* name;
    std::function<void(json::Array&)> change;
  };
  const Case cases[] = {
      {"one host missing", [](json::Array& r) { r.erase(r.begin()); }},
      {"another target", [](json::Array& r) { r[1] = rule("DOMAIN-SUFFIX", r[1].get("value")->as_string(), json::Value("B")); }},
      {"no target", [](json::Array& r) { r[1] = rule("DOMAIN-SUFFIX", r[1].get("value")->as_string(), std::nullopt); }},
      {"null target", [](json::Array& r) { r[1] = rule("DOMAIN-SUFFIX", r[1].get("value")->as_string(), json::Value()); }},
      {"earlier duplicate wins",
       [](json::Array& r) { r.insert(r.begin(), rule("DOMAIN-SUFFIX", r[0].get("value")->as_string(), json::Value("B"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Array rules = legacy_rules("gmail", kA);
    c.change(rules);
    EXPECT_EQ(migrated(rules), rules);
  }
  // A later duplicate with another target does not count.
  json::Array later = legacy_rules("gmail", kA);
  later.push_back(rule("DOMAIN-SUFFIX", later[0].get("value")->as_string(), json::Value("B")));
  EXPECT_EQ(migrated(later), joined(later, additions("gmail", kA)));
}

TEST(CatalogRulesMigration, HostsWithARuleOfTheSameKindAreNotAddedAgain) {
  std::string first = additions("gmail", kA)[0].get("value")->as_string();
  json::Array rules = legacy_rules("gmail", kA);
  rules.push_back(rule("DOMAIN-SUFFIX", first, json::Value("Z")));
  EXPECT_EQ(migrated(rules), joined(rules, additions("gmail", kA, {first})));
  // A JSON target is copied as it is; a rule that is not an object is kept and skipped.
  json::Array odd = legacy_rules("yahoo", json::Value(7));
  odd.push_back(json::Value("not a rule"));
  EXPECT_EQ(migrated(odd), joined(odd, additions("yahoo", json::Value(7))));
}

TEST(CatalogRulesMigration, RuleLimitSkipsOnlyTheProviderThatWouldPassIt) {
  std::size_t gmail = additions("gmail", kA).size();
  std::size_t icloud = additions("icloud", kA).size();
  ASSERT_GT(gmail, icloud);
  json::Array rules = joined(legacy_rules("gmail", kA), legacy_rules("icloud", kA));
  // Fillers (not even rules, yet counted) leave room for icloud's additions, not gmail's.
  const json::Value filler = *json::parse_json_text("0");
  while (rules.size() + icloud < kMaxSmartRules) rules.push_back(filler);
  ASSERT_GT(rules.size() + gmail, kMaxSmartRules);
  EXPECT_EQ(migrated(rules), joined(rules, additions("icloud", kA)));
  rules.push_back(filler);
  EXPECT_EQ(migrated(rules), rules);
}

TEST(CatalogRulesMigration, EmptyOrMalformedRulesAndProtonAreLeftAlone) {
  EXPECT_TRUE(hosts("proton", "legacy").empty());
  EXPECT_EQ(migrated({}), json::Array());
  json::Array unrelated{rule("DOMAIN", "a.example", kA), json::Value()};
  EXPECT_EQ(migrated(unrelated), unrelated);
  json::Object doc;
  doc.push_back("rules", json::Value("not a list"));
  Field<SmartRouting> smart = smart_routing_from_value(json::Value(std::move(doc)));
  ASSERT_TRUE(smart.get() != nullptr);
  migrate_smart_routing_rules(*smart.get());
  EXPECT_EQ(*smart_routing_to_value(*smart.get()).get("rules"), json::Value("not a list"));
}

}  // namespace
}  // namespace tarvel::settings::catalog
