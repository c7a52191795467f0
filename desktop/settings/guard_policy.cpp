/*
 * Derives the guard's policy from a settings document and tells whether a commit changes it.
 * normalize_routing filters the rules by switched-off categories, cuts rules and bindings down to
 * fixed members, chooses the account route and adds the disabled ids; the first missing member
 * ends it with an error. changed_guard_policy builds the policy for the old and the new settings
 * and compares the two. Object members come out in a fixed order and disabled ids sorted, whatever
 * order the settings use.
 */
#include "desktop/settings/guard_policy.h"

#include "common/json/py_text.h"
#include "desktop/settings/route_chains.h"
#include "desktop/settings/route_lookup.h"

namespace tarvel::settings {

std::string value_text(const json::Value& v) {
  if (const std::string* s = v.if_string()) return *s;
  json::PyJsonOptions options;
  options.ensure_ascii = true;
  return json::py_json_dumps(v, options);
}

std::set<std::string> normalize_rule_categories(const json::Value& smart_routing) {
  std::set<std::string> off;
  const json::Value* categories = smart_routing.get("categories");
  if (categories == nullptr || !categories->is_array()) return off;
  for (const json::Value& c : categories->as_array()) {
    // A category without `enabled` counts as off, and an id listed twice is off as soon as one of
    // its entries is.
    if (c.is_object() && json::truthy(c.get("enabled"))) continue;
    const json::Value* id = c.is_object() ? c.get("id") : nullptr;
    off.insert(id != nullptr ? value_text(*id) : "null");
  }
  return off;
}

std::vector<json::Value> normalize_smart_rules(const json::Value& smart_routing) {
  std::set<std::string> off = normalize_rule_categories(smart_routing);
  std::vector<json::Value> rules;
  const json::Value* list = smart_routing.get("rules");
  if (list == nullptr || !list->is_array()) return rules;
  for (const json::Value& rule : list->as_array()) {
    const json::Value* category = rule.is_object() ? rule.get("category") : nullptr;
    // The null check matters because a category without an id puts the text "null" in the set, and
    // a rule whose category is null would be dropped with it. The number 5 and the string "5" give
    // one text and so match.
    if (category != nullptr && !category->is_null() && off.contains(value_text(*category))) continue;
    rules.push_back(rule);
  }
  return rules;
}

bool tun_captures_all(const json::Value& settings) {
  // Truthiness decides here, so the string "0" turns capture on while the number 0 does not.
  if (!settings.is_object() || !json::truthy(settings.get("app_capture"))) return false;
  const json::Value* scope = settings.get("tun_scope");
  return scope != nullptr && scope->is_string() && scope->as_string() == "all";
}

std::expected<json::Value, AppError> pick_members(const json::Value& source,
                                                  std::initializer_list<std::string_view> names) {
  json::Object out;
  // Walks the requested names, not the source, so the result has their order. A source that is not
  // an object fails on the first name.
  for (std::string_view name : names) {
    const json::Value* v = source.get(name);
    if (v == nullptr) return std::unexpected(AppError::internal("KeyError: '" + std::string(name) + "'"));
    out.push_back(std::string(name), *v);
  }
  return json::Value(std::move(out));
}

std::expected<json::Value, AppError> normalize_routing(const json::Value& settings,
                                                       const std::set<std::string>& catalog_category_ids) {
  static const json::Value kEmptyObject{json::Object{}};
  const json::Value* smart = settings.get("smart_routing");
  // Null, false, 0 and a missing value all become an empty object, which yields no rules and no
  // disabled ids.
  const json::Value& s = json::truthy(smart) ? *smart : kEmptyObject;

  json::Array rules;
  for (const json::Value& rule : normalize_smart_rules(s)) {
    auto picked = pick_members(rule, {"kind", "value", "target"});
    if (!picked) return std::unexpected(picked.error());
    const json::Value* category = rule.get("category");
    // This category alone is carried into the policy, and only as the exact string; with "Claude"
    // or "gpt" the rule stays but loses its category.
    if (category != nullptr && category->is_string() && category->as_string() == "claude") {
      picked->as_object().push_back("category", json::Value("claude"));
    }
    rules.push_back(std::move(*picked));
  }

  json::Array bindings;
  const json::Value* list = settings.get("bindings");
  if (list != nullptr && list->is_array()) {
    for (const json::Value& binding : list->as_array()) {
      auto picked = pick_members(binding, {"kind", "process", "route"});
      if (!picked) return std::unexpected(picked.error());
      bindings.push_back(std::move(*picked));
    }
  }

  std::string account;
  // With whole-machine capture the account follows the system-proxy route; no route, or a name
  // that is not a string, leaves it empty.
  if (tun_captures_all(settings)) {
    const json::Value* route = system_proxy_route_value(settings);
    const json::Value* name = route != nullptr ? route->get("name") : nullptr;
    if (name != nullptr && name->is_string()) account = name->as_string();
  } else {
    account = account_route_name(settings);
  }

  json::Array disabled;
  for (const std::string& id : normalize_rule_categories(s)) {
    // Ids outside the catalog still switch off their rules above, but are not listed in the
    // policy.
    if (catalog_category_ids.contains(id)) disabled.push_back(json::Value(id));  // std::set is in byte order
  }

  json::Object policy;
  policy.push_back("rules", json::Value(std::move(rules)));
  policy.push_back("bindings", json::Value(std::move(bindings)));
  policy.push_back("account", json::Value(std::move(account)));
  if (!disabled.empty()) policy.push_back("disabled_categories", json::Value(std::move(disabled)));
  return json::Value(std::move(policy));
}

}  // namespace tarvel::settings

namespace tarvel::settings {

std::expected<std::optional<json::Value>, AppError> changed_guard_policy(
    const json::Value& old_settings, const json::Value& new_settings, const std::set<std::string>& catalog_category_ids) {
  // The new settings come first: their failure ends the call before the old ones are looked at.
  auto next = normalize_routing(new_settings, catalog_category_ids);
  if (!next) return std::unexpected(next.error());
  auto previous = normalize_routing(old_settings, catalog_category_ids);
  if (previous && *previous == *next) return std::optional<json::Value>();
  return std::optional<json::Value>(std::move(*next));
}

}  // namespace tarvel::settings
