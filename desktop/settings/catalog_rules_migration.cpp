#include "desktop/settings/catalog_rules_migration.h"

#include <optional>
#include <string>
#include <vector>

#include "common/json/py_text.h"
#include "common/text/unicode.h"
#include "desktop/settings/full_lower.h"
#include "desktop/settings/service_catalog.h"
#include "desktop/settings/smart_routing_migration.h"

namespace tarvel::settings::catalog {

namespace {

using Target = Field<std::string>;  // never absent or null inside an entry

struct IndexEntry {
  std::string kind;
  std::string key;
  std::optional<Target> target;
};

// The value as Python's str() would write it, trimmed, lower-cased and without leading dots.
std::string value_key(const Field<std::string>& value) {
  std::string text;
  if (const std::string* s = value.get()) {
    text = *s;
  } else if (const json::Value* raw = value.raw_value()) {
    if (raw->is_null()) text = "None";
    else if (raw->is_bool()) text = raw->as_bool() ? "True" : "False";
    else if (raw->is_u64()) text = std::to_string(raw->as_u64());
    else if (raw->is_i64()) text = std::to_string(raw->as_i64());
    else if (raw->is_double()) text = json::py_float_text(raw->as_double());
    else if (raw->is_string()) text = raw->as_string();
    else {
      json::PyJsonOptions options;
      options.ensure_ascii = true;
      text = json::py_json_dumps(*raw, options);
    }
  }
  std::string key = full_lowercase(text::trim_space(text));
  std::size_t dots = key.find_first_not_of('.');
  return dots == std::string::npos ? std::string() : key.substr(dots);
}

std::optional<Target> target_of(const Field<std::string>& target) {
  if (target.is_absent()) return std::nullopt;
  if (const json::Value* raw = target.raw_value(); raw != nullptr && raw->is_null()) return std::nullopt;
  return target;
}

IndexEntry* find(std::vector<IndexEntry>& index, std::string_view kind, std::string_view key) {
  for (IndexEntry& e : index) {
    if (e.kind == kind && e.key == key) return &e;
  }
  return nullptr;
}

std::vector<std::string> strings(const json::Value& owner, std::string_view member) {
  std::vector<std::string> out;
  const json::Value* list = owner.get(member);
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& v : list->as_array()) {
    if (v.is_string()) out.push_back(v.as_string());
  }
  return out;
}

}  // namespace

void migrate_smart_routing_rules(SmartRouting& smart) {
  List<RuleFields>* rules = smart.rules.get();
  if (rules == nullptr || rules->empty()) return;
  std::vector<IndexEntry> index;
  for (const Element<RuleFields>& element : *rules) {
    const RuleFields* rule = element.get();
    if (rule == nullptr || rule->kind.get() == nullptr) continue;
    std::string key = value_key(rule->value);
    if (find(index, *rule->kind.get(), key) != nullptr) continue;  // the first rule wins
    index.push_back({*rule->kind.get(), std::move(key), target_of(rule->target)});
  }
  const json::Value* mail = load_service_catalog().get("mail");
  if (mail == nullptr || !mail->is_array()) return;
  for (const json::Value& provider : mail->as_array()) {
    std::vector<std::string> legacy = strings(provider, "legacy");
    if (legacy.empty()) continue;
    // Exactly one distinct result, and a target: "no target" is a result of its own.
    std::vector<std::optional<Target>> results;
    for (const std::string& host : legacy) {
      IndexEntry* entry = find(index, "DOMAIN-SUFFIX", host);
      std::optional<Target> result = entry != nullptr ? entry->target : std::nullopt;
      if (std::find(results.begin(), results.end(), result) == results.end()) results.push_back(std::move(result));
    }
    if (results.size() != 1 || !results.front()) continue;
    const Target common = *results.front();
    std::vector<std::pair<std::string, std::string>> additions;
    for (const char* member : {"domains", "shared"}) {
      for (std::string& host : strings(provider, member)) {
        const char* kind = host.find('*') != std::string::npos ? "DOMAIN-WILDCARD" : "DOMAIN-SUFFIX";
        additions.emplace_back(kind, std::move(host));
      }
    }
    for (std::string& host : strings(provider, "exact")) additions.emplace_back("DOMAIN", std::move(host));
    std::erase_if(additions, [&](const auto& a) { return find(index, a.first, a.second) != nullptr; });
    // Every element counts toward the limit, also those that are not rules.
    if (rules->size() + additions.size() > kMaxSmartRules) continue;
    for (auto& [kind, host] : additions) {
      if (IndexEntry* entry = find(index, kind, host)) {
        entry->target = common;
      } else {
        index.push_back({kind, host, common});
      }
      RuleFields rule;
      rule.kind.set(kind);
      rule.value.set(host);
      rule.target = common;
      rules->push_back(Element<RuleFields>(std::move(rule)));
    }
  }
}

void install_smart_routing_rules_migration() { install_migrate_smart_routing_rules(&migrate_smart_routing_rules); }

}  // namespace tarvel::settings::catalog
