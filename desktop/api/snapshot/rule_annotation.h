// The smart-routing rules as the page sees them: a rule the built-in catalog itself
// implies for the system-proxy route becomes a reference to that preset, every other rule
// without a category gets the one the catalog implies for its domain.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/api/snapshot/rule_digest.h"

namespace tarvel::api {

// Google's generic domains, which count for the `google` category beside the catalog.
inline constexpr std::array<std::string_view, 4> kGoogleDomains = {"google.com", "googleapis.com", "gstatic.com",
                                                                   "googleusercontent.com"};
// Google's mail domains: a rule for one of them raises the mail flag.
inline constexpr std::array<std::string_view, 2> kGoogleMailDomains = {"gmail.com", "mail.google.com"};

// Edits the list in place; `route` is the system-proxy route's name, none without one.
void annotate_smart_routing_rules(json::Array& rules, const std::optional<std::string>& route);
std::string infer_rule_category(const json::Value& rule, bool mail_flag);
bool is_builtin_rule(const std::string* kind, std::string_view value, std::string_view category);
bool catalog_entry_owns_rule(std::string_view kind, std::string_view value, const json::Value& entry);
bool list_contains_text(std::string_view value, const json::Value* list);

}  // namespace tarvel::api
