/*
 * Replaces preset rules with references and fills in missing categories, in one pass over the list
 * after a scan for the mail flag. For each rule the stored category, or else the inferred one,
 * selects the part of the catalog that is_builtin_rule searches. Inference and ownership compare
 * differently: inference matches domain suffixes on a normalised value, ownership needs the raw
 * value to equal a catalog entry. The catalog is only read.
 */
#include "desktop/api/snapshot/rule_annotation.h"

#include "common/text/unicode.h"
#include "desktop/api/snapshot/rule_digest.h"
#include "desktop/settings/service_catalog.h"

namespace tarvel::api {

namespace {

// Trimmed of white space, leading dots dropped, ASCII letters lowered.
std::string normalised_value(const json::Value& rule) {
  // A missing or non-string value becomes empty text, which leaves infer_rule_category at its
  // default.
  const json::Value* value = rule.get("value");
  if (value == nullptr || !value->is_string()) return {};
  // Unicode white space, as the core builder trims the same value.
  std::string_view text = text::trim_space(value->as_string());
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Accepts the domain itself or a name below it. For "api.claude.ai" and "claude.ai" the character
// at 13 - 9 - 1 = 3 is a dot, so it matches; "notclaude.ai" has a t at 2 and does not. The size
// check comes first so that the index cannot wrap.
bool domain_matches(std::string_view x, std::string_view domain) {
  if (x == domain) return true;
  return x.size() > domain.size() && x.ends_with(domain) && x[x.size() - domain.size() - 1] == '.';
}

// A missing holder, a missing key or a non-array all yield one shared empty array, so callers can
// loop without checks. The reference points into the holder otherwise and must not outlive it.
const json::Array& list_of(const json::Value* holder, std::string_view key) {
  static const json::Array empty;
  const json::Value* list = holder == nullptr ? nullptr : holder->get(key);
  return list != nullptr && list->is_array() ? list->as_array() : empty;
}

// Maps a catalog id to the category name rules carry; other ids serve as their own category. The
// result may view the argument's text, so it lives no longer than that.
std::string_view service_category(std::string_view id) {
  if (id == "claude") return "claude";
  if (id == "openai") return "gpt";
  if (id == "antigravity") return "google";
  return id;
}

bool has_id(const json::Value& entry, std::string_view id) {
  const json::Value* value = entry.get("id");
  return value != nullptr && value->is_string() && value->as_string() == id;
}

struct BestMatch {
  std::string category = "auxiliary";
  std::size_t length = 0;

  void offer(std::string_view x, const json::Value& domain, std::string_view as) {
    if (domain.is_string()) offer(x, std::string_view(domain.as_string()), as);
  }
  void offer(std::string_view x, std::string_view domain, std::string_view as) {
    if (domain.size() > length && domain_matches(x, domain)) {
      category = std::string(as);
      length = domain.size();
    }
  }
};

// Only rules without a category count, so a gmail.com rule with a stored category does not raise
// the flag. The normalised value must equal a mail domain; a subdomain is not enough.
bool mail_flag_of(const json::Array& rules) {
  for (const json::Value& rule : rules) {
    if (!rule.is_object()) continue;
    const json::Value* category = rule.get("category");
    if (category != nullptr && !category->is_null()) continue;
    const json::Value* value = rule.get("value");
    if (value == nullptr || !value->is_string()) continue;
    std::string x = normalised_value(rule);
    for (std::string_view mail : kGoogleMailDomains) {
      if (x == mail) return true;
    }
  }
  return false;
}

}  // namespace

bool list_contains_text(std::string_view value, const json::Value* list) {
  if (list == nullptr || !list->is_array()) return false;
  for (const json::Value& element : list->as_array()) {
    if (element.is_string() && element.as_string() == value) return true;
  }
  return false;
}

// DOMAIN rules are looked up in the exact list alone. For the other two kinds the kind must agree
// with the value: a suffix holds no asterisk and a wildcard holds one, otherwise nothing is
// searched.
bool catalog_entry_owns_rule(std::string_view kind, std::string_view value, const json::Value& entry) {
  if (kind == "DOMAIN") return list_contains_text(value, entry.get("exact"));
  bool wildcard = value.find('*') != std::string_view::npos;
  if ((kind == "DOMAIN-SUFFIX" && !wildcard) || (kind == "DOMAIN-WILDCARD" && wildcard)) {
    for (std::string_view list : {"domains", "login", "account", "shared"}) {
      if (list_contains_text(value, entry.get(list))) return true;
    }
  }
  return false;
}

// A null kind means the rule has no usable kind, and such a rule is never a preset.
bool is_builtin_rule(const std::string* kind, std::string_view value, std::string_view category) {
  if (kind == nullptr) return false;
  const json::Value& catalog = settings::load_service_catalog();
  if (category == "auxiliary") return *kind == "DOMAIN-SUFFIX" && list_contains_text(value, catalog.get("gemini_support"));
  if (category == "mail") {
    if (*kind == "DOMAIN" && list_contains_text(value, catalog.get("mail_image_hosts"))) return true;
    for (const json::Value& service : list_of(&catalog, "mail")) {
      if (service.is_object() && catalog_entry_owns_rule(*kind, value, service)) return true;
    }
    return false;
  }
  for (const json::Value& service : list_of(&catalog, "ai")) {
    const json::Value* id = service.get("id");
    // Ids are mapped before comparing, so category "gpt" finds the service "openai", while a rule
    // stored with category "openai" does not.
    if (id == nullptr || !id->is_string() || service_category(id->as_string()) != category) continue;
    if (catalog_entry_owns_rule(*kind, value, service)) return true;
  }
  return false;
}

std::string infer_rule_category(const json::Value& rule, bool mail_flag) {
  const json::Value* kind = rule.get("kind");
  if (kind != nullptr && kind->is_string() && kind->as_string() == "IP-CIDR") return "auxiliary";
  std::string x = normalised_value(rule);
  const json::Value& catalog = settings::load_service_catalog();
  BestMatch best;
  // The fixed id order, not the catalog's order, settles ties between these services. AI services
  // with other ids are not offered, so inference does not return their categories.
  for (std::string_view id : {"claude", "openai", "antigravity"}) {
    for (const json::Value& service : list_of(&catalog, "ai")) {
      if (!has_id(service, id)) continue;
      for (std::string_view list : {"domains", "login", "account"}) {
        for (const json::Value& domain : list_of(&service, list)) best.offer(x, domain, service_category(id));
      }
    }
  }
  for (std::string_view domain : kGoogleDomains) best.offer(x, domain, "google");
  for (const json::Value& domain : list_of(&catalog, "gemini_support")) best.offer(x, domain, "auxiliary");
  for (const json::Value& service : list_of(&catalog, "mail")) {
    bool gmail = has_id(service, "gmail");
    for (std::string_view list : {"domains", "account", "shared", "legacy"}) {
      for (const json::Value& domain : list_of(&service, list)) {
        // With the flag set, a value equal to a gmail domain returns at once, bypassing the length
        // contest. That is how google.com becomes mail although the earlier google offer has the
        // same length.
        if (mail_flag && gmail && domain.is_string() && x == domain.as_string()) return "mail";
        best.offer(x, domain, "mail");
      }
    }
  }
  return best.category;
}

void annotate_smart_routing_rules(json::Array& rules, const std::optional<std::string>& route) {
  // Must run before the loop: the loop adds categories and replaces rules, and the scan skips
  // rules that have a category.
  bool mail_flag = mail_flag_of(rules);
  for (json::Value& rule : rules) {
    if (!rule.is_object()) continue;
    const json::Value* stored = rule.get("category");
    bool explicit_category = stored != nullptr && !stored->is_null();
    std::optional<std::string> category;
    // A stored category that is not a string, such as 7, leaves category empty: the rule can't
    // become a reference and keeps what it has.
    if (explicit_category) {
      if (stored->is_string()) category = stored->as_string();
    } else {
      category = infer_rule_category(rule, mail_flag);
    }
    const json::Value* value = rule.get("value");
    const json::Value* target = rule.get("target");
    const json::Value* kind = rule.get("kind");
    if (value != nullptr && value->is_string() && route && target != nullptr && target->is_string() &&
        target->as_string() == *route && category &&
        is_builtin_rule(kind != nullptr && kind->is_string() ? &kind->as_string() : nullptr, value->as_string(),
                        *category)) {
      json::Object reference;
      // Hashes the rule as stored, target included, before any inferred category is added.
      reference.set("builtin_ref", builtin_ref(rule));
      // This assignment ends the life of the old members, so stored, value, target and kind must
      // not be used afterwards.
      rule = json::Value(std::move(reference));
      continue;
    }
    // Without a stored category the inference above has always filled the optional, so the
    // dereference holds.
    if (!explicit_category) rule.as_object().set("category", std::move(*category));
  }
}

}  // namespace tarvel::api
