/*
 * Moves subscriptions, their usage figures and cloud devices between JSON values and typed
 * records. The reading and writing is left to the generic list and record helpers, driven by the
 * RecordTraits in the header; only the node name scan walks the raw document itself.
 */
#include "desktop/settings/subscriptions.h"

namespace tarvel::settings {

std::expected<List<Subscription>, ReadError> subscription_list_from_value(const json::Value& v,
                                                                          const Duplicates* dups) {
  return read_list<Subscription>(v, dups);
}

std::expected<List<CloudDevice>, ReadError> cloud_device_list_from_value(const json::Value& v,
                                                                         const Duplicates* dups) {
  return read_list<CloudDevice>(v, dups);
}

std::expected<SubscriptionUsage, ReadError> subscription_usage_from_value(const json::Value& v) {
  return read_record<SubscriptionUsage>(v, nullptr);
}

json::Value subscription_to_value(const Subscription& subscription) {
  return json::Value(write_record(subscription));
}

// A typed usage is rebuilt from its record, a raw one is copied out unchanged, and an absent one
// yields a default json::Value.
json::Value subscription_usage_to_value(const Field<SubscriptionUsage>& usage) {
  if (const SubscriptionUsage* u = usage.get()) return json::Value(write_record(*u));
  if (const json::Value* raw = usage.raw_value()) return *raw;
  return json::Value();
}

std::set<std::string> subscription_node_names(const json::Value& document) {
  std::set<std::string> names;
  const json::Value* list = document.get("subscriptions");
  if (list == nullptr || !list->is_array()) return names;
  for (const json::Value& entry : list->as_array()) {
    const json::Value* nodes = entry.get("nodes");
    if (nodes == nullptr || !nodes->is_object()) continue;
    for (const json::Member& m : nodes->as_object()) {
      // The value is taken, not the key: {"a": "1", "b": 2} adds only "1". Names shared by several
      // subscriptions collapse in the set.
      if (const std::string* name = m.value.if_string()) names.insert(*name);
    }
  }
  return names;
}

}  // namespace tarvel::settings
