// The settings as the page sees them: nodes and subscriptions cut down to what the page
// shows, credentials and subscription addresses left out, switches made booleans, the
// smart-routing rules annotated, and a few readings from outside the settings added.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/platform/registry_store.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

// The readings the view takes from other subsystems. Until those land the defaults give
// the neutral answers: no fingerprint, no Claude routing report, an empty WebRTC state,
// and the autostart read from the registry store.
struct SettingsViewSources {
  // The device's fingerprint over its host, user, port and node configuration.
  std::function<std::expected<std::string, settings::AppError>(const json::Value* nodes, const json::Value& device)>
      cloud_device_fingerprint;
  // Whether smart routing sends a domain of the category's service elsewhere than `route`.
  std::function<bool(const json::Value& smart_routing, std::string_view category, std::string_view route)>
      category_route_targets;
  std::function<json::Value()> read_webrtc_policy_owner;
  // true, false or null.
  std::function<json::Value()> autostart;
};

SettingsViewSources default_settings_view_sources();

// The sign-in start as the page shows it: false without the Run value or with an empty
// one, else whether the user left it enabled; null when the registry cannot be read.
json::Value autostart_state(const platform::RegistryStore& registry);

// The 22 members of the view, in the page's order. Reads only; reports nothing.
json::Value build_settings_view(DesktopApi& api, const json::Value& settings,
                                const SettingsViewSources& sources = default_settings_view_sources());

}  // namespace tarvel::api
