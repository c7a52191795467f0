// The settings document as a typed record: 28 known top-level members, then the
// document's other members in their order.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/field.h"
#include "desktop/settings/network_profiles.h"
#include "desktop/settings/nodes.h"
#include "desktop/settings/resource_groups.h"
#include "desktop/settings/routes.h"
#include "desktop/settings/smart_routing.h"
#include "desktop/settings/subscriptions.h"

namespace tarvel::settings {

struct Settings {
  Field<std::int64_t> version;
  Field<Map<Node>> nodes;
  Field<List<Route>> routes;
  Field<List<Subscription>> subscriptions;
  Field<bool> auto_refresh_subscriptions;
  Field<bool> auto_software_updates;
  Field<List<Binding>> bindings;
  Field<SmartRouting> smart_routing;
  Field<List<Profile>> network_profiles;
  Field<std::string> active_profile;
  Field<List<CloudDevice>> cloud_devices;
  Field<List<ResourceGroup>> resource_groups;
  Field<List<std::string>> hidden_resource_groups;
  Field<bool> app_capture;
  Field<std::string> tun_scope;
  Field<std::string> system_proxy_route;
  Field<bool> system_proxy_enabled;
  Field<bool> single_route;
  Field<bool> exit_guard_enabled;
  Field<bool> system_guard_enabled;
  Field<bool> monitor_enabled;
  Field<bool> dns_guard;
  Field<bool> proxy_controller_access;
  Field<Map<std::string>> client_launch_modes;
  Field<bool> chrome_region_auto;
  Field<bool> chrome_shortcut_pending;
  Field<bool> chrome_shortcut_opt_out;
  Field<UiPreferences> ui_preferences;
  json::Object extra;
};

template <>
struct RecordTraits<Settings> {
  static constexpr std::string_view expected = "struct Settings";
  static constexpr RecordKind kind = RecordKind::plain;
  static constexpr auto members = std::tuple{
      member("version", &Settings::version),
      member("nodes", &Settings::nodes),
      member("routes", &Settings::routes),
      member("subscriptions", &Settings::subscriptions),
      member("auto_refresh_subscriptions", &Settings::auto_refresh_subscriptions),
      member("auto_software_updates", &Settings::auto_software_updates),
      member("bindings", &Settings::bindings),
      member("smart_routing", &Settings::smart_routing),
      member("network_profiles", &Settings::network_profiles),
      member("active_profile", &Settings::active_profile),
      member("cloud_devices", &Settings::cloud_devices),
      member("resource_groups", &Settings::resource_groups),
      member("hidden_resource_groups", &Settings::hidden_resource_groups),
      member("app_capture", &Settings::app_capture),
      member("tun_scope", &Settings::tun_scope),
      member("system_proxy_route", &Settings::system_proxy_route),
      member("system_proxy_enabled", &Settings::system_proxy_enabled),
      member("single_route", &Settings::single_route),
      member("exit_guard_enabled", &Settings::exit_guard_enabled),
      member("system_guard_enabled", &Settings::system_guard_enabled),
      member("monitor_enabled", &Settings::monitor_enabled),
      member("dns_guard", &Settings::dns_guard),
      member("proxy_controller_access", &Settings::proxy_controller_access),
      member("client_launch_modes", &Settings::client_launch_modes),
      member("chrome_region_auto", &Settings::chrome_region_auto),
      member("chrome_shortcut_pending", &Settings::chrome_shortcut_pending),
      member("chrome_shortcut_opt_out", &Settings::chrome_shortcut_opt_out),
      member("ui_preferences", &Settings::ui_preferences),
  };
};

// Fails only on a value that is not an object ("invalid type: ..., expected struct Settings").
std::expected<Settings, ReadError> parse_settings(json::Value document);
// The same reading of a borrowed value, left unchanged.
std::expected<Settings, ReadError> settings_from_value(const json::Value& document);
// Reads one JSON object from UTF-8 text. Beyond the text's own faults (with their line
// and column), a known top-level member named twice fails with "duplicate field `x`".
std::expected<Settings, ReadError> settings_from_json(std::string_view text);

// Known members in their fixed order, then the other members in their kept order.
json::Value settings_to_value(const Settings& settings);

}  // namespace tarvel::settings
