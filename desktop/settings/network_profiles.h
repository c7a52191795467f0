// Network profiles: named copies of the routing part of the document.
#pragma once

#include <expected>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/field.h"
#include "desktop/settings/routes.h"
#include "desktop/settings/smart_routing.h"

namespace tarvel::settings {

// The same seven members that normalize_profile_config writes. A Field can also hold a value of an
// unexpected kind as raw JSON, so one odd member does not make the whole config unreadable.
struct ProfileConfig {
  Field<List<Route>> routes;
  Field<List<Binding>> bindings;
  Field<bool> app_capture;
  Field<std::string> tun_scope;
  Field<SmartRouting> smart_routing;
  Field<std::string> system_proxy_route;
  Field<bool> single_route;
  // Members not listed in the traits, kept so that they are written back after the known ones.
  json::Object extra;
};

template <>
struct RecordTraits<ProfileConfig> {
  // Ends the message for a value of another kind, as in "invalid type: integer `1`, expected
  // struct ProfileConfig".
  static constexpr std::string_view expected = "struct ProfileConfig";
  static constexpr RecordKind kind = RecordKind::plain;
  // This is the order of writing, whatever the order of the input. A member added to the struct
  // needs an entry here too, or its name is treated as unknown.
  static constexpr auto members = std::tuple{
      member("routes", &ProfileConfig::routes),
      member("bindings", &ProfileConfig::bindings),
      member("app_capture", &ProfileConfig::app_capture),
      member("tun_scope", &ProfileConfig::tun_scope),
      member("smart_routing", &ProfileConfig::smart_routing),
      member("system_proxy_route", &ProfileConfig::system_proxy_route),
      member("single_route", &ProfileConfig::single_route),
  };
};

// A config of the wrong kind, such as 1, stays raw inside its field and leaves the rest of the
// profile readable.
struct Profile {
  Field<std::string> id;
  Field<std::string> name;
  Field<ProfileConfig> config;
  json::Object extra;
};

template <>
struct RecordTraits<Profile> {
  static constexpr std::string_view expected = "struct Profile";
  static constexpr RecordKind kind = RecordKind::plain;
  static constexpr auto members = std::tuple{
      member("id", &Profile::id),
      member("name", &Profile::name),
      member("config", &Profile::config),
  };
};

// A value that is not a sequence is an error, but an element that is not an object, such as the
// string "p", stays in the list as raw JSON.
std::expected<List<Profile>, ReadError> profile_list_from_value(const json::Value& v,
                                                                const Duplicates* dups = nullptr);
std::expected<Profile, ReadError> profile_from_value(const json::Value& v, const Duplicates* dups = nullptr);

// The routing part of a settings document as a profile stores it: exactly the seven
// members, copied whatever their kind, defaults for those the source lacks.
json::Value normalize_profile_config(const json::Value& source);

}  // namespace tarvel::settings
