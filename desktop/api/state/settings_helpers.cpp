/*
 * Reads and edits parts of the settings document for the action handlers. Searches and the
 * re-derivation of hops share one walk, which goes through the document's own routes first and
 * then those of each network profile, passing over members of the wrong JSON type. Lookups hand
 * back pointers into the caller's document instead of copies, so they hold only while that
 * document lives and is not edited. The smart routing helpers fill in defaults, convert records
 * and pass rule sets on to be checked.
 */
#include "desktop/api/state/settings_helpers.h"

#include <mutex>

#include "common/text/py_str.h"
#include "common/text/unicode.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/settings/profile_actions.h"
#include "desktop/settings/route_chains.h"
#include "desktop/settings/route_lookup.h"

namespace tarvel::api {

namespace {

// The document's routes, then each profile's, as long as each is a list.
template <class Settings, class Visit>
bool visit_route_lists(Settings& settings, Visit&& visit) {
  // The visitor returns true to stop the walk, and that true is passed on. The template serves
  // const settings for searches and mutable ones for edits.
  if (auto* routes = settings.get("routes"); routes != nullptr && routes->is_array()) {
    if (visit(routes->as_array())) return true;
  }
  auto* profiles = settings.get("network_profiles");
  if (profiles == nullptr || !profiles->is_array()) return false;
  for (auto& profile : profiles->as_array()) {
    auto* config = profile.get("config");
    auto* routes = config != nullptr && config->is_object() ? config->get("routes") : nullptr;
    if (routes != nullptr && routes->is_array() && visit(routes->as_array())) return true;
  }
  return false;
}

// The id must be a JSON text: a node with the number 1 as group_id is not in group "1".
bool in_group(const json::Value& node, std::string_view group) {
  const json::Value* meta = node.is_object() ? node.get("_tarvel") : nullptr;
  const json::Value* id = meta != nullptr && meta->is_object() ? meta->get("group_id") : nullptr;
  return id != nullptr && id->is_string() && id->as_string() == group;
}

}  // namespace

std::string payload_text(const json::Value& payload, std::string_view key) {
  const json::Value* member = payload.get(key);
  if (member == nullptr) return "";
  return std::string(text::trim_space(display_text(*member)));
}

// The view points into the payload, so the payload must outlive it.
std::optional<std::string_view> text_view_member(const json::Value& payload, std::string_view key) {
  const json::Value* value = payload.get(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

std::string display_text(const json::Value& value) { return text::py_str_or_json(value); }

// Integers beyond 2^53 may be rounded in the conversion. Booleans and numeric texts give none.
std::optional<double> number_value(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_double()) return value->as_double();
  if (value->is_u64()) return static_cast<double>(value->as_u64());
  if (value->is_i64()) return static_cast<double>(value->as_i64());
  return std::nullopt;
}

const json::Value* find_route_where(const json::Value& settings, const std::function<bool(const json::Value&)>& match) {
  // Set inside the visitor, whose true ends the walk; it stays null when no route matches.
  const json::Value* found = nullptr;
  visit_route_lists(settings, [&](const json::Array& routes) {
    for (const auto& route : routes) {
      if (match(route)) {
        found = &route;
        return true;
      }
    }
    return false;
  });
  return found;
}

const json::Value* find_route_using_group(const json::Value& settings, std::string_view group) {
  return find_route_where(settings, [&](const json::Value& route) {
    for (const auto& pool : settings::custom_chain_pools(route)) {
      if (pool == group) return true;
    }
    return false;
  });
}

std::string resource_group_name(const json::Value& settings, std::string_view group) {
  const json::Value* groups = settings.get("resource_groups");
  if (groups == nullptr || !groups->is_array()) return "";
  for (const auto& entry : groups->as_array()) {
    const json::Value* id = entry.get("id");
    if (id == nullptr || !id->is_string() || id->as_string() != group) continue;
    const json::Value* name = entry.get("name");
    // A group that exists without a name answers "None", which keeps it distinct from the "" of an
    // unknown id.
    return name != nullptr ? display_text(*name) : "None";
  }
  return "";
}

// The pointers refer to elements of `list`, so it must outlive them and stay unedited.
std::vector<const json::Value*> list_without_text(const json::Array& list, std::string_view text) {
  std::vector<const json::Value*> kept;
  for (const auto& element : list) {
    if (!(element.is_string() && element.as_string() == text)) kept.push_back(&element);
  }
  return kept;
}

void rederive_group_hops(json::Value& settings) {
  const json::Value copy = settings;
  visit_route_lists(settings, [&](json::Array& routes) {
    // False keeps the walk going, so the lists of all profiles are handled after the document's
    // own.
    rederive_hops_of_routes(copy, routes);
    return false;
  });
}

void rederive_hops_of_routes(const json::Value& copy, json::Array& routes) {
  for (auto& route : routes) {
    auto candidates = settings::route_chain_candidates(copy, route);
    // Without candidates the route stays as it is, including its entry and exit.
    if (!candidates) continue;
    std::vector<std::string> pools = settings::custom_chain_pools(route);
    // The chain is dereferenced unchecked, which relies on route_chain_candidates answering only
    // for routes whose chain is a list.
    json::Array& chain = route.get("chain")->as_array();
    // The shortest of the three lists sets the bound. With chain ["A", "B"], pools ["", "g1"] and
    // C as the first candidate at position 1, position 0 is skipped and the chain becomes ["A",
    // "C"].
    for (std::size_t i = 0; i < pools.size() && i < chain.size() && i < candidates->size(); ++i) {
      // An empty pool marks a fixed hop, and a group without members leaves the present node in
      // place.
      if (pools[i].empty() || (*candidates)[i].empty()) continue;
      chain[i] = json::Value((*candidates)[i].front());
    }
    if (chain.empty()) continue;
    // `chain` refers into the object that set() edits, so both ends are copied out before the
    // first edit.
    json::Value first = chain.front();
    json::Value last = chain.back();
    route.as_object().set("entry", std::move(first));
    route.as_object().set("exit", std::move(last));
  }
}

std::vector<std::pair<std::string, const json::Value*>> group_members(const json::Value* nodes,
                                                                      std::string_view group) {
  std::vector<std::pair<std::string, const json::Value*>> members;
  const json::Object* all = nodes != nullptr ? nodes->if_object() : nullptr;
  if (all == nullptr) return members;
  for (const auto& member : *all) {
    if (in_group(member.value, group)) members.emplace_back(member.key, &member.value);
  }
  return members;
}

settings::List<std::string> typed_text_list(std::vector<std::string> texts) {
  settings::List<std::string> list;
  list.reserve(texts.size());
  for (auto& text : texts) list.emplace_back(std::move(text));
  return list;
}

void reset_all_smart_routing_defaults(json::Value& settings) { settings::sync_active_profile(settings); }

bool can_capture_apps(settings::CaptureRights& rights) {
  // The service state is asked for only when the user is not an administrator, and only the exact
  // text "running" counts.
  return rights.is_user_an_admin() || rights.tun_service_state() == "running";
}

AppError invalid_category_error() { return AppError::refused(std::string(kInvalidCategory)); }

json::Value smart_routing_with_defaults(const json::Value& settings) {
  json::Value result = json::Object{{"enabled", false}, {"port", 7900}, {"default", ""}, {"rules", json::Array{}}};
  if (const json::Value* stored = settings.get("smart_routing"); stored != nullptr && stored->is_object()) {
    // Stored members replace defaults of the same name and others are added. A stored port of 8000
    // wins over 7900, while a stored default target is still emptied by the reset below.
    for (const auto& member : stored->as_object()) result.as_object().set(member.key, member.value);
  }
  settings::reset_smart_routing_default(result);
  return result;
}

settings::Field<settings::List<settings::Category>> read_categories_field(const json::Value& value) {
  return settings::category_list_from_value(value);
}

std::expected<json::Value, AppError> smart_routing_json(settings::SmartRouting smart) {
  json::Value value = settings::smart_routing_to_value(smart);
  if (!value.is_object()) return std::unexpected(AppError::internal("an ordered settings record must be an object"));
  return value;
}

std::expected<void, AppError> check_smart_rules(ConfigCalls& calls, const json::Value& smart_routing) {
  // The smart routing record itself goes in as the settings argument. A successful answer's value
  // is dropped, since only the error matters here.
  auto answer = calls.request_core_config("check_rules", smart_routing, json::Object{});
  if (!answer) return std::unexpected(answer.error());
  return {};
}

std::shared_ptr<const json::Value> locked_settings(DesktopApi& api) {
  // The lock covers only the fetching of the pointer. The shared_ptr keeps the document alive for
  // the caller after the lock is released.
  std::lock_guard state(api.app_state_lock);
  return api.current_settings();
}

}  // namespace tarvel::api
