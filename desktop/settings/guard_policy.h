// The system guard's policy as the TUN service receives it, and the rule derivations
// that go with it. All of it reads the settings as a JSON value.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::settings {

// A string's own text; any other value as its one-line JSON text (non-ASCII escaped).
std::string value_text(const json::Value& v);

// Ids of the switched-off categories (a missing id, or a category that is not an object,
// counts as the text of null).
std::set<std::string> normalize_rule_categories(const json::Value& smart_routing);
// The rules whose category is not switched off, in order.
std::vector<json::Value> normalize_smart_rules(const json::Value& smart_routing);
bool tun_captures_all(const json::Value& settings);
// A new object of the named members, or "KeyError: '<first missing>'".
std::expected<json::Value, AppError> pick_members(const json::Value& source, std::initializer_list<std::string_view> names);

// The guard policy: `rules`, `bindings`, `account`, then `disabled_categories` (sorted,
// only the catalog's category ids, left out when empty). The catalog belongs to the
// checks, so its ids come in from the caller.
std::expected<json::Value, AppError> normalize_routing(const json::Value& settings,
                                                       const std::set<std::string>& catalog_category_ids);

}  // namespace tarvel::settings

namespace tarvel::settings {

// The policy a commit must hand to the service, or nothing when it stays as it was.
// Only the new settings' policy can fail the commit: an old one that fails counts as
// changed, so a commit that removes the faulty binding or rule still goes through.
std::expected<std::optional<json::Value>, AppError> changed_guard_policy(
    const json::Value& old_settings, const json::Value& new_settings, const std::set<std::string>& catalog_category_ids);

}  // namespace tarvel::settings
