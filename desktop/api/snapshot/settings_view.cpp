/*
 * Turns the stored settings into the 22-member object the page reads. build_settings_view first
 * indexes subscriptions and resource group ids, then uses both to build one view per node;
 * subscriptions, cloud devices, profiles and smart-routing rules follow, and the members are
 * pushed at the end in a fixed order. The helpers accept settings of the wrong shape and fall back
 * to null, an empty list or a default. Readings from outside the settings come through
 * SettingsViewSources, whose functions may be replaced or left empty. The one piece of shared
 * state read is the set of pending subscription updates, under its own mutex.
 */
#include "desktop/api/snapshot/settings_view.h"

#include <array>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "desktop/api/state/desktop_api.h"
#include "desktop/api/snapshot/free_nodes.h"
#include "desktop/api/snapshot/rule_annotation.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/checks/leak/leak_report.h"
#include "desktop/clients/capture_path.h"
#include "desktop/core/config_client.h"
#include "desktop/import/cloud_config.h"
#include "desktop/import/url_split.h"
#include "desktop/platform/autostart.h"
#include "desktop/platform/autostart_entry.h"
#include "desktop/settings/route_chains.h"
#include "desktop/settings/route_lookup.h"

namespace tarvel::api {

namespace {

// node_view tests these members for truth only and reports one boolean, so no value stored under
// them enters the node's view. A new kind of secret has to be listed here, or nodes that carry it
// alone show authenticated as false.
constexpr std::array<std::string_view, 12> kCredentialKeys = {
    "password", "username", "uuid",  "private-key", "pre-shared-key", "psk",
    "auth",     "auth-str", "obfs-password", "token", "short-id", "x-tarvel-resolvers"};
// Compared with the node's key in the settings, not with the name a subscription lists it under.
constexpr std::string_view builtin_node_name = "隧道Y";
// Copied in this order as stored, null where absent; pending and local_port follow and make the 12
// members of a device. The stored fingerprint is not among them, so the page learns only whether
// it still matches.
constexpr std::array<std::string_view, 10> kDeviceMembers = {"id",   "name", "host",      "user",      "port",
                                                             "proxy_port", "key_file", "node", "synced_at", "last_error"};

// Lives as long as the program, so member_or_null can return a reference to it.
const json::Value kNull;

// The member as stored, `fallback` when it is absent or the holder is not an object.
json::Value stored_or(const json::Value* holder, std::string_view key, json::Value fallback) {
  // Only absence brings the fallback. A member stored as null is returned as null: a subscription
  // with count null shows null, while one without count shows 0.
  const json::Value* member = holder == nullptr ? nullptr : holder->get(key);
  return member != nullptr ? *member : std::move(fallback);
}

// Returns a reference into the holder or to kNull without copying, so the result must not outlive
// the holder.
const json::Value& member_or_null(const json::Value& holder, std::string_view key) {
  const json::Value* member = holder.get(key);
  return member != nullptr ? *member : kNull;
}

// A copy for the view. Unlike stored_or, it also replaces a stored value of the wrong type, so the
// page gets a list whatever is stored.
json::Value list_or_empty(const json::Value& settings, std::string_view key) {
  const json::Value* member = settings.get(key);
  return member != nullptr && member->is_array() ? *member : json::Value(json::Array{});
}

// The same rule as list_or_empty without the copy: an absent or mistyped member gives a shared
// empty array, so callers can loop without checks. The reference is good while the settings live.
const json::Array& array_of(const json::Value& settings, std::string_view key) {
  static const json::Array empty;
  const json::Value* member = settings.get(key);
  return member != nullptr && member->is_array() ? member->as_array() : empty;
}

// Built once per view so that each node needs only hash lookups instead of a walk through the
// subscriptions. Keys are the text display_text makes of the stored node reference, and node_view
// looks them up by the node's key in the settings.
struct SubscriptionIndex {
  std::unordered_map<std::string, json::Value> subscription_of;  // node key -> subscription id
  std::unordered_map<std::string, std::string> listed_as;        // node key -> listed name
  std::unordered_set<std::string> retained;
};

// Walks the subscriptions in stored order. Entries whose nodes is not an object or whose
// retained_nodes is not an array add nothing for that part, and the other part still counts.
SubscriptionIndex index_subscriptions(const json::Value& settings) {
  SubscriptionIndex index;
  for (const json::Value& subscription : array_of(settings, "subscriptions")) {
    if (const json::Value* nodes = subscription.get("nodes"); nodes != nullptr && nodes->is_object()) {
      // A subscription without an id records null for its nodes, which the page can tell from the
      // empty string of a node that no subscription lists.
      json::Value id = stored_or(&subscription, "id", nullptr);
      for (const auto& [listed, node] : nodes->as_object()) {
        std::string key = display_text(node);
        // The last listing wins. With node b listed as x by s1 and as later by s2, b shows
        // subscription s2 and the name later. Both maps are written together, so the id and the
        // name come from the same listing.
        index.subscription_of.insert_or_assign(key, id);
        index.listed_as.insert_or_assign(key, listed);
      }
    }
    if (const json::Value* retained = subscription.get("retained_nodes"); retained != nullptr && retained->is_array()) {
      for (const json::Value& name : retained->as_array()) index.retained.insert(display_text(name));
    }
  }
  return index;
}

// Joins a node's stored members, its _tarvel marker and the subscription index into one object.
// Listing and retention are looked up by key, and whatever the marker lacks gets a neutral value.
json::Value node_view(const std::string& key, const json::Value& node, const SubscriptionIndex& index,
                      const std::unordered_set<std::string>& group_ids) {
  const json::Value* marker = node.get("_tarvel");
  // A marker that is not an object counts as absent. The reads below rely on this pointer being
  // either null or an object.
  if (marker != nullptr && !marker->is_object()) marker = nullptr;
  auto listed = index.listed_as.find(key);
  std::string display = listed != index.listed_as.end() ? listed->second : key;
  bool changed = marker != nullptr && json::truthy(marker->get("exit_ip_changed"));
  bool incomplete = marker != nullptr && json::truthy(marker->get("exit_sample_incomplete"));
  // Free is tested on the displayed name, not the key, and takes precedence over a changed exit. A
  // node listed as Free A whose exit address changed therefore shows free, not changed.
  std::string excluded = is_free_node(display) ? "free" : changed ? "changed" : "";
  auto subscription = index.subscription_of.find(key);
  std::string group;
  // The group is shown only when it is among the stored resource groups. Ids are compared as text,
  // so a marker with 5 matches a group with id 5 and shows "5", while an id whose group is gone
  // shows an empty string.
  if (const json::Value* stored = marker == nullptr ? nullptr : marker->get("group_id"); stored != nullptr) {
    std::string text = display_text(*stored);
    if (group_ids.contains(text)) group = std::move(text);
  }
  bool authenticated = false;
  for (std::string_view credential : kCredentialKeys) {
    // A credential that is stored but empty or zero does not count: password "" or token 0 leaves
    // the node unauthenticated.
    if (json::truthy(node.get(credential))) {
      authenticated = true;
      break;
    }
  }
  json::Object view;
  view.reserve(17);
  view.push_back("name", key);
  view.push_back("type", stored_or(&node, "type", nullptr));
  view.push_back("server", stored_or(&node, "server", nullptr));
  view.push_back("display_name", display);
  view.push_back("excluded", excluded);
  view.push_back("subscription", subscription != index.subscription_of.end() ? subscription->second : json::Value(""));
  view.push_back("retained", index.retained.contains(key));
  view.push_back("port", stored_or(&node, "port", nullptr));
  view.push_back("cipher", stored_or(&node, "cipher", nullptr));
  view.push_back("roles", stored_or(marker, "roles", json::Array{}));
  view.push_back("expected", stored_or(marker, "expected", ""));
  view.push_back("stable_ip", changed || incomplete ? json::Value("") : stored_or(marker, "sampled_exit_ip", ""));
  view.push_back("exit_sample_incomplete", incomplete);
  view.push_back("measured_latency", stored_or(marker, "measured_latency", nullptr));
  view.push_back("group_id", group);
  view.push_back("authenticated", authenticated);
  view.push_back("builtin", key == builtin_node_name);
  return view;
}

// An entry that is not an object goes through the same steps with a null holder, so it shows the
// same members as an empty object. The caller holds the mutex that guards pending.
json::Value subscription_view(const json::Value& subscription, const json::Object& pending) {
  const json::Value* holder = subscription.is_object() ? &subscription : nullptr;
  std::string host;
  if (const json::Value* url = holder == nullptr ? nullptr : holder->get("url"); url != nullptr && url->is_string()) {
    if (auto checked = imports::validate_subscription_url(url->as_string())) host = std::move(*checked);
  }
  const json::Value* name = holder == nullptr ? nullptr : holder->get("name");
  const json::Value* id = holder == nullptr ? nullptr : holder->get("id");
  json::Object view;
  view.reserve(7);
  view.push_back("id", id != nullptr ? *id : kNull);
  // A missing, empty or zero name falls back to the host, which may itself be empty.
  view.push_back("name", json::truthy(name) ? *name : json::Value(host));
  view.push_back("host", host);
  view.push_back("count", stored_or(holder, "count", 0));
  // Pending updates are keyed by text, so an id of another type is never reported as pending.
  view.push_back("update_pending", id != nullptr && id->is_string() && pending.contains(id->as_string()));
  view.push_back("updated", stored_or(holder, "updated", ""));
  view.push_back("usage", stored_or(holder, "usage", json::Object{}));
  return view;
}

json::Value cloud_device_view(const json::Value& device, const json::Value& settings,
                              const SettingsViewSources& sources) {
  const json::Value* holder = device.is_object() ? &device : nullptr;
  json::Object view;
  view.reserve(12);
  for (std::string_view member : kDeviceMembers) view.push_back(std::string(member), stored_or(holder, member, nullptr));
  // Pending until proven otherwise: only a computed fingerprint equal to the stored text clears
  // it. A missing source, a failed computation, or a stored fingerprint that is absent or not text
  // leaves it true.
  bool pending = true;
  if (sources.cloud_device_fingerprint) {
    auto fingerprint = sources.cloud_device_fingerprint(settings.get("nodes"), device);
    const json::Value* stored = holder == nullptr ? nullptr : holder->get("fingerprint");
    pending = !(fingerprint && stored != nullptr && stored->is_string() && stored->as_string() == *fingerprint);
  }
  view.push_back("pending", pending);
  json::Value local_port = nullptr;
  const json::Value& id = holder == nullptr ? kNull : member_or_null(device, "id");
  // The first match ends the search: with two routes for d1 on ports 7001 and 7002 the device
  // shows 7001. No match, or a match without a port, leaves null.
  for (const json::Value& route : array_of(settings, "routes")) {
    if (member_or_null(route, "_cloud_id") == id) {
      local_port = stored_or(&route, "port", nullptr);
      break;
    }
  }
  view.push_back("local_port", std::move(local_port));
  return view;
}

// The text `name` of the route `system_proxy_route` selects; none when that is no text.
std::optional<std::string> system_proxy_route_text(const json::Value& settings) {
  const json::Value* route = settings::system_proxy_route_value(settings);
  const json::Value* name = route == nullptr ? nullptr : route->get("name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  return name->as_string();
}

}  // namespace

json::Value autostart_state(const platform::RegistryStore& registry) {
  auto value = registry.read_value(platform::Hive::CurrentUser, platform::kRunKey, platform::kAutostartValueName);
  // A value that is not found is a definite no, while any other read error is unknown and becomes
  // null, so the page can tell off from unreadable.
  if (!value) return value.error().code == settings::ErrorCode::not_found ? json::Value(false) : json::Value(nullptr);
  if (!*value) return false;
  // A text value that holds nothing but its terminating zeros is empty.
  bool empty = true;
  // Zero bytes at all, or only zeros such as {0, 0}, count as empty; a single nonzero byte is
  // enough to go on to the approval check.
  for (std::uint8_t byte : (*value)->bytes) empty = empty && byte == 0;
  if (empty) return false;
  // Asked only once a Run value exists. The reading says whether the entry is disabled, hence the
  // negation below, and a failed read gives null.
  auto disabled = platform::autostart_approved(registry);
  if (!disabled) return nullptr;
  return !*disabled;
}

SettingsViewSources default_settings_view_sources() {
  SettingsViewSources sources;
  sources.cloud_device_fingerprint = [](const json::Value* nodes, const json::Value& device) {
    // Absent nodes are passed on as a null value, since the function called here takes a value and
    // not a pointer.
    return imports::cloud_device_fingerprint(nodes != nullptr ? *nodes : json::Value(), device, core::request_core_config);
  };
  sources.category_route_targets = [](const json::Value& smart_routing, std::string_view client, std::string_view route) {
    return clients::category_route_targets(smart_routing, client, route).has_value();
  };
  sources.read_webrtc_policy_owner = [] { return checks::read_webrtc_policy_owner(); };
  // The desktop session's own entry decides where there is one; else the Run value.
  sources.autostart = [] {
    // The registry is read only when this gives no answer.
    if (auto entry = platform::autostart_entry_enabled()) return std::move(*entry);
    return autostart_state(platform::RegistryStore{});
  };
  return sources;
}

// Reads the settings without changing them; what needs altering, such as the rules to annotate, is
// copied first. Members read with truthy are off when absent, while those read with
// boolean_or_true are on unless stored as false.
json::Value build_settings_view(DesktopApi& api, const json::Value& settings, const SettingsViewSources& sources) {
  SubscriptionIndex index = index_subscriptions(settings);
  std::unordered_set<std::string> group_ids;
  for (const json::Value& group : array_of(settings, "resource_groups")) {
    if (const json::Value* id = group.is_object() ? group.get("id") : nullptr; id != nullptr) {
      // Kept as text because node_view compares the marker's group_id in the same form. Groups
      // that are not objects or have no id are passed over.
      group_ids.insert(display_text(*id));
    }
  }
  json::Array nodes;
  if (const json::Value* stored = settings.get("nodes"); stored != nullptr && stored->is_object()) {
    nodes.reserve(stored->as_object().size());
    for (const auto& [key, node] : stored->as_object()) nodes.push_back(node_view(key, node, index, group_ids));
  }
  json::Array subscriptions;
  {
    // Held for this loop only, so that the subscriptions are all judged against one state of the
    // pending updates.
    std::lock_guard lock(api.pending_updates_mutex);
    for (const json::Value& subscription : array_of(settings, "subscriptions")) {
      subscriptions.push_back(subscription_view(subscription, api.pending_subscription_updates));
    }
  }
  json::Array profiles;
  for (const json::Value& profile : array_of(settings, "network_profiles")) {
    const json::Value* holder = profile.is_object() ? &profile : nullptr;
    profiles.push_back(json::Object{{"id", stored_or(holder, "id", nullptr)}, {"name", stored_or(holder, "name", nullptr)}});
  }
  bool conflict = false;
  // The order of the tests matters: the source is called, and smart_routing dereferenced, only
  // once there is an account route, stored smart routing and a source. Otherwise no conflict is
  // reported.
  if (std::string route = settings::account_route_name(settings); !route.empty() && settings.get("smart_routing") != nullptr &&
                                                                  sources.category_route_targets) {
    conflict = sources.category_route_targets(*settings.get("smart_routing"), "claude", route);
  }
  // A separate value, so the annotations written into its rules do not reach the stored settings.
  json::Value smart = smart_routing_with_defaults(settings);
  if (json::Value* rules = smart.get("rules"); rules != nullptr && rules->is_array()) {
    annotate_smart_routing_rules(rules->as_array(), system_proxy_route_text(settings));
  }
  json::Array devices;
  for (const json::Value& device : array_of(settings, "cloud_devices")) {
    devices.push_back(cloud_device_view(device, settings, sources));
  }
  const json::Value* proxy_enabled = settings.get("system_proxy_enabled");
  auto boolean_or_true = [&](std::string_view key) {
    const json::Value* value = settings.get(key);
    return value != nullptr && value->is_bool() ? value->as_bool() : true;
  };

  json::Object view;
  view.reserve(22);
  view.push_back("routes", stored_or(&settings, "routes", json::Array{}));
  view.push_back("nodes", std::move(nodes));
  view.push_back("hidden_resource_groups", list_or_empty(settings, "hidden_resource_groups"));
  view.push_back("resource_groups", list_or_empty(settings, "resource_groups"));
  view.push_back("bindings", list_or_empty(settings, "bindings"));
  view.push_back("smart_routing", std::move(smart));
  view.push_back("claude_routing_conflict", conflict);
  view.push_back("routing_presets", nullptr);
  view.push_back("profiles", std::move(profiles));
  view.push_back("active_profile", stored_or(&settings, "active_profile", ""));
  view.push_back("system_proxy_route", stored_or(&settings, "system_proxy_route", ""));
  view.push_back("single_route", json::truthy(settings.get("single_route")));
  // Only a stored false switches this off; absent, null or a number such as 0 reads as on.
  view.push_back("system_proxy_enabled", !(proxy_enabled != nullptr && proxy_enabled->is_bool() && !proxy_enabled->as_bool()));
  view.push_back("proxy_controller_access", json::truthy(settings.get("proxy_controller_access")));
  view.push_back("cloud_devices", std::move(devices));
  view.push_back("subscriptions", std::move(subscriptions));
  view.push_back("auto_software_updates", boolean_or_true("auto_software_updates"));
  view.push_back("autostart", sources.autostart ? sources.autostart() : json::Value(nullptr));
  view.push_back("auto_refresh_subscriptions", boolean_or_true("auto_refresh_subscriptions"));
  view.push_back("capture", json::truthy(settings.get("app_capture")));
  view.push_back("webrtc_policy", sources.read_webrtc_policy_owner ? sources.read_webrtc_policy_owner()
                                                                   : json::Value(json::Object{}));
  // Passed through as stored, without being made a boolean; only absence gives true.
  view.push_back("monitor", stored_or(&settings, "monitor_enabled", true));
  return view;
}

}  // namespace tarvel::api
