/*
 * Ties the generic record and list readers and the writer to this header's two types, so that
 * callers need no templates; errors and the duplicates argument pass straight through.
 */
#include "desktop/settings/resource_groups.h"

namespace tarvel::settings {

std::expected<List<ResourceGroup>, ReadError> resource_group_list_from_value(const json::Value& v,
                                                                             const Duplicates* dups) {
  return read_list<ResourceGroup>(v, dups);
}

std::expected<UiPreferences, ReadError> ui_preferences_from_value(const json::Value& v, const Duplicates* dups) {
  return read_record<UiPreferences>(v, dups);
}

json::Value resource_group_to_value(const ResourceGroup& group) { return json::Value(write_record(group)); }

}  // namespace tarvel::settings
