// Resource groups the user makes for nodes, and the page's own preferences.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/field.h"

namespace tarvel::settings {

// A group as read from JSON. Each field tells absent from null: {"id": "h", "role": null} is
// written back with its null, while a name that was not there stays out.
struct ResourceGroup {
  Field<std::string> id;
  Field<std::string> name;
  Field<std::string> role;
  // Keys not named in members are kept here and written after the known ones: {"x": 1, "id": "g"}
  // comes back as {"id": "g", "x": 1}.
  json::Object extra;
};

template <>
struct RecordTraits<ResourceGroup> {
  static constexpr std::string_view expected = "struct ResourceGroup";
  static constexpr RecordKind kind = RecordKind::plain;
  // The order here is the order in which a typed group is written, whatever order its keys were
  // read or set in.
  static constexpr auto members = std::tuple{
      member("id", &ResourceGroup::id),
      member("name", &ResourceGroup::name),
      member("role", &ResourceGroup::role),
  };
};

struct UiPreferences {
  Field<std::string> theme;
  // A value such as 240.0, -20 or "240" stays raw in this field and is written back unchanged; it
  // does not make the whole record fail.
  Field<std::uint64_t> sidebar_width;
  Field<bool> first_run_guide_dismissed;
  Field<std::string> configuration_id;
  json::Object extra;
};

template <>
struct RecordTraits<UiPreferences> {
  // Ends the message for a value of the wrong shape: "invalid type: sequence, expected struct
  // UiPreferences".
  static constexpr std::string_view expected = "struct UiPreferences";
  static constexpr RecordKind kind = RecordKind::plain;
  static constexpr auto members = std::tuple{
      member("theme", &UiPreferences::theme),
      member("sidebar_width", &UiPreferences::sidebar_width),
      member("first_run_guide_dismissed", &UiPreferences::first_run_guide_dismissed),
      member("configuration_id", &UiPreferences::configuration_id),
  };
};

// A value that is not a sequence is an error, but an element that does not read as a group stays
// raw in the list.
std::expected<List<ResourceGroup>, ReadError> resource_group_list_from_value(const json::Value& v,
                                                                             const Duplicates* dups = nullptr);
std::expected<UiPreferences, ReadError> ui_preferences_from_value(const json::Value& v,
                                                                  const Duplicates* dups = nullptr);

json::Value resource_group_to_value(const ResourceGroup& group);

}  // namespace tarvel::settings
