/*
 * Merges a provider's node list into the settings, guided by the mapping from provider name to
 * local name in the subscription's record. `refresh_subscription` first refuses bad input, finds
 * or appends the record and collects the names still in use. It then stores each fresh node under
 * its mapped or newly chosen local name, and only after that deletes or retains the names the
 * provider no longer lists. The settings change in place along the way, but the rewritten record
 * is only returned.
 */
#include "desktop/import/subscription_merge.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/crypto/random.h"
#include "desktop/import/node_state.h"
#include "desktop/import/url_split.h"

namespace tarvel::imports {

namespace {

using settings::AppError;

// The node names a route uses; `pools` and the other members only name candidates.
void add_route_uses(const json::Value& routes, std::unordered_set<std::string>& names) {
  // Anything but an array counts as no routes, so a saved profile with a malformed `routes` adds
  // no names.
  const json::Array* list = routes.if_array();
  if (list == nullptr) return;
  for (const json::Value& route : *list) {
    if (!route.is_object()) continue;
    for (std::string_view key : {"front", "entry", "tunnel", "exit"}) {
      if (const json::Value* name = route.get(key); name != nullptr && name->is_string()) names.insert(name->as_string());
    }
    if (const json::Value* chain = route.get("chain"); chain != nullptr && chain->is_array()) {
      for (const json::Value& name : chain->as_array()) {
        if (name.is_string()) names.insert(name.as_string());
      }
    }
  }
}

std::unordered_set<std::string> referenced_names(const json::Value& settings, const json::Value& routes) {
  std::unordered_set<std::string> names;
  add_route_uses(routes, names);
  if (const json::Value* profiles = settings.get("network_profiles"); profiles != nullptr && profiles->is_array()) {
    for (const json::Value& profile : profiles->as_array()) {
      const json::Value* config = profile.get("config");
      if (config == nullptr || !config->is_object()) continue;
      if (const json::Value* inner = config->get("routes")) add_route_uses(*inner, names);
    }
  }
  if (const json::Value* devices = settings.get("cloud_devices"); devices != nullptr && devices->is_array()) {
    for (const json::Value& device : devices->as_array()) {
      const json::Value* node = device.get("node");
      if (node != nullptr && node->is_string()) names.insert(node->as_string());
    }
  }
  return names;
}

// A mapped value that is not text, such as 5, reads as the empty name. The reference points into
// `entry` or at the shared empty string, so copy it before the mapping changes.
const std::string& local_name_of(const settings::MapEntry<std::string>& entry) {
  static const std::string* empty = new std::string();
  const std::string* name = entry.value.get();
  return name != nullptr ? *name : *empty;
}

// The provider's name, else "name · host", else "name · host (n)" from n = 2: the first
// that no stored node has.
std::string free_local_name(const json::Object& stored, const std::string& provider_name, const std::string& host) {
  if (!stored.contains(provider_name)) return provider_name;
  std::string labelled = provider_name;
  labelled.append(" \u00b7 ").append(host);
  if (!stored.contains(labelled)) return labelled;
  for (std::uint64_t n = 2;; ++n) {
    std::string numbered = labelled;
    numbered.append(" (").append(std::to_string(n)).append(")");
    if (!stored.contains(numbered)) return numbered;
  }
}

// The `_tarvel` value the fresh copy takes over from the stored node, none when it has none.
std::expected<std::optional<json::Value>, AppError> kept_state(const json::Value* existing, const json::Value& fresh) {
  if (existing == nullptr || !existing->is_object()) return std::nullopt;
  const json::Value* state = existing->get("_tarvel");
  if (state == nullptr) return std::nullopt;
  // Taken over as it is, even when empty or not an object; the caller leaves out a value that is
  // not truthy.
  if (!state->is_object() || state->as_object().empty()) return *state;
  // Equal content, whatever the member order, keeps the whole state, measurements included. A
  // fresh node with its own `_tarvel` never equals the stripped copy and takes the path below.
  if (json::Value(object_without_keys(existing->as_object(), {"_tarvel"})) == fresh) return *state;
  auto carried = carry_over_node_state(*state);
  if (!carried) return std::unexpected(carried.error());
  return std::move(*carried);
}

}  // namespace

std::expected<std::size_t, AppError> ensure_subscription_for_url(json::Value& settings, std::string_view url) {
  json::Object* document = settings.if_object();
  if (document == nullptr) return std::unexpected(settings::missing_key_error("subscriptions"));
  json::Value* list = document->find("subscriptions");
  // A missing list is created, but one of another kind, null included, is an error below and stays
  // untouched.
  if (list == nullptr) list = &document->push_back("subscriptions", json::Array{});
  json::Array* records = list->if_array();
  if (records == nullptr) return std::unexpected(settings::missing_key_error("subscriptions"));
  for (std::size_t i = 0; i < records->size(); ++i) {
    const json::Value* address = (*records)[i].get("url");
    if (address != nullptr && address->is_string() && address->as_string() == url) return i;
  }
  settings::Subscription record;
  record.id.set(crypto::random_uuid_simple());
  record.url.set(std::string(url));
  records->push_back(settings::subscription_to_value(record));
  return records->size() - 1;
}

std::expected<MergedSubscription, AppError> refresh_subscription(json::Value& settings, std::string_view url,
                                                                 const json::Object& nodes, std::uint64_t skipped) {
  // An empty list would make every mapped name look dropped, so it is refused before anything
  // changes.
  if (nodes.empty()) return std::unexpected(AppError::refused(std::string(kNoValidNodes)));
  auto host = validate_subscription_url(url);
  if (!host) return std::unexpected(AppError::refused(std::move(host.error())));
  // May append to the settings, so the pointers into them are taken only afterwards. Success also
  // means that `subscriptions` is an array, which the `as_array` below relies on.
  auto index = ensure_subscription_for_url(settings, url);
  if (!index) return std::unexpected(index.error());
  const json::Value* routes = settings.get("routes");
  if (routes == nullptr || !routes->is_array()) return std::unexpected(settings::missing_key_error("routes"));
  std::unordered_set<std::string> referenced = referenced_names(settings, *routes);

  auto record = settings::read_record<settings::Subscription>(settings.get("subscriptions")->as_array()[*index], nullptr);
  if (!record) return std::unexpected(AppError::invalid_json(record.error().message, 0, 0));
  json::Value* stored_value = settings.get("nodes");
  if (stored_value == nullptr || !stored_value->is_object()) return std::unexpected(settings::missing_key_error("nodes"));
  json::Object& stored = stored_value->as_object();

  settings::Map<std::string> mapping;
  if (settings::Map<std::string>* read = record->nodes.get()) mapping = std::move(*read);
  auto entry_of = [&mapping](std::string_view provider_name) {
    return std::find_if(mapping.begin(), mapping.end(), [&](const auto& e) { return e.name == provider_name; });
  };

  for (const json::Member& fresh : nodes) {
    auto entry = entry_of(fresh.key);
    if (entry == mapping.end()) {
      // `stored` already holds the nodes stored earlier in this loop, so two new provider names
      // cannot get the same local name.
      mapping.push_back({fresh.key, settings::Element<std::string>(free_local_name(stored, fresh.key, *host))});
      entry = std::prev(mapping.end());
    }
    std::string local = local_name_of(*entry);
    // Must run before `set` below replaces the stored node that the state is read from.
    auto state = kept_state(stored.find(local), fresh.value);
    if (!state) return std::unexpected(state.error());
    json::Value node = fresh.value;
    if (*state && (*state)->truthy() && node.is_object()) node.as_object().set("_tarvel", std::move(**state));
    stored.set(std::move(local), std::move(node));
  }

  settings::List<std::string> retained;
  // A copy of the names, since the loop below erases from `mapping` while walking them.
  std::vector<std::string> provider_names;
  std::unordered_set<std::string> listed_locals;
  provider_names.reserve(mapping.size());
  // The listed local names must be complete before the first deletion, because a dropped entry can
  // stand before the listed one that shares its local name.
  for (const auto& entry : mapping) {
    provider_names.push_back(entry.name);
    if (nodes.contains(entry.name)) listed_locals.insert(local_name_of(entry));
  }
  for (const std::string& provider_name : provider_names) {
    if (nodes.contains(provider_name)) continue;
    auto entry = entry_of(provider_name);
    std::string local = local_name_of(*entry);
    // The mapping entry stays along with the node, so a name that returns gets its old local name
    // back.
    if (referenced.contains(local)) {
      retained.emplace_back(std::move(local));
      continue;
    }
    mapping.erase(entry);
    // A hand-edited mapping can give a dropped name the local name of a listed one, whose
    // node was just stored: that node stays.
    if (!listed_locals.contains(local)) stored.erase(local);
  }

  record->nodes.set(std::move(mapping));
  record->pending.reset();
  record->updated.set(now_timestamp_text());
  // Counts the nodes of this fetch, not the mapping, which also holds retained ones: one listed
  // and three retained give `count` 1 and `stale` 3.
  record->count.set(nodes.size());
  // Read before `retained` is moved away in the next statement.
  record->stale.set(retained.size());
  record->retained_nodes.set(std::move(retained));
  record->skipped.set(skipped);
  return MergedSubscription{*index, std::move(*record)};
}

}  // namespace tarvel::imports
