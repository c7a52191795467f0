/*
 * Reads stored profiles through the generic list and record readers, and builds a profile's config
 * from a settings document without changing that document.
 */
#include "desktop/settings/network_profiles.h"

namespace tarvel::settings {

std::expected<List<Profile>, ReadError> profile_list_from_value(const json::Value& v, const Duplicates* dups) {
  return read_list<Profile>(v, dups);
}

std::expected<Profile, ReadError> profile_from_value(const json::Value& v, const Duplicates* dups) {
  return read_record<Profile>(v, dups);
}

json::Value normalize_profile_config(const json::Value& source) {
  // The order of this table is the order of the members in the result, whatever order the source
  // has.
  const std::pair<const char*, json::Value> defaults[] = {
      {"routes", json::Value(json::Array{})},
      {"bindings", json::Value(json::Array{})},
      {"app_capture", json::Value(false)},
      {"tun_scope", json::Value("apps")},
      {"smart_routing", json::Value(json::Object{})},
      {"system_proxy_route", json::Value("")},
      {"single_route", json::Value(false)},
  };
  json::Object out;
  out.reserve(std::size(defaults));
  for (const auto& [name, fallback] : defaults) {
    // Only a missing member gets its default: `routes` given as null stays null.
    const json::Value* have = source.get(name);
    out.push_back(name, have != nullptr ? *have : fallback);
  }
  return json::Value(std::move(out));
}

}  // namespace tarvel::settings
