/*
 * Binds the generic record readers and writers to the smart-routing types; the readers pass `dups`
 * on unchanged, null when the caller has no record of repeated members.
 */
#include "desktop/settings/smart_routing.h"

namespace tarvel::settings {

Field<SmartRouting> smart_routing_from_value(const json::Value& v, const Duplicates* dups) {
  return read_field<SmartRouting>(v, dups);
}

Field<List<RuleFields>> rule_list_from_value(const json::Value& v, const Duplicates* dups) {
  return read_field<List<RuleFields>>(v, dups);
}

Field<List<Category>> category_list_from_value(const json::Value& v, const Duplicates* dups) {
  return read_field<List<Category>>(v, dups);
}

json::Value smart_routing_to_value(const SmartRouting& smart) { return json::Value(write_record(smart)); }

// Writes declared members first and extras last, not in the order read: kind, value, target,
// category, then a `note`.
json::Value rule_to_value(const RuleFields& rule) { return json::Value(write_plain(rule)); }

}  // namespace tarvel::settings
