/*
 * Puts a changed settings document into effect. verify_and_commit first offers it, through the
 * dispatch, for application in place; a document that comes back goes to commit_from_action, which
 * may restart the core. Both ways lead to commit_settings, which sends the guard policy, saves the
 * document, drops the results it outdates and then swaps the live settings and raises the
 * revision. The usage, pending-update, exit-stability and route-health locks are taken inside
 * app_state_lock, and that order has to be kept.
 */
#include "desktop/api/state/commit.h"

#include <chrono>
#include <map>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/sys/app_clock.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/platform/tun_service.h"
#include "desktop/settings/guard_policy.h"
#include "desktop/settings/network_profiles.h"
#include "desktop/settings/profile_actions.h"
#include "desktop/settings/route_chains.h"
#include "desktop/settings/route_lookup.h"
#include "desktop/settings/service_catalog.h"
#include "desktop/settings/settings_store.h"
#include "desktop/settings/system_proxy_port.h"

namespace tarvel::api {

using settings::AppError;
using settings::ErrorCode;

namespace {

constexpr std::string_view kTimeline = "tarvel.timeline";
constexpr std::string_view kDefaultStatus = "已保存";

// member() hands out references to this value, so it has to outlive every caller.
const json::Value kNull;

// A missing key reads as null, which lets lookups be nested without checks. The result refers into
// `value` or to kNull, so the document must stay alive and unchanged while it is used.
const json::Value& member(const json::Value& value, std::string_view key) {
  const json::Value* found = value.get(key);
  return found != nullptr ? *found : kNull;
}

// Values as compact JSON, non-ASCII as it is.
std::string compact(const json::Value& value) {
  json::PyJsonOptions options;
  options.separators = std::make_pair(std::string(","), std::string(":"));
  return json::py_json_dumps(value, options);
}

// With chain [a, b] and exit c the answer is b; a missing or empty chain, or one that is no array,
// falls back to `exit`.
const json::Value& route_exit(const json::Value& route) {
  const json::Value& chain = member(route, "chain");
  if (chain.is_array() && !chain.as_array().empty()) return chain.as_array().back();
  return member(route, "exit");
}

// Only the last pool counts: if it is not a text the answer is empty, even when an earlier one is.
std::string last_pool(const json::Value& route) {
  const json::Value& pools = member(route, "pools");
  if (pools.is_array() && !pools.as_array().empty() && pools.as_array().back().is_string()) {
    return pools.as_array().back().as_string();
  }
  return "";
}

std::string expected_text(const json::Value& route) {
  const json::Value& expected = member(route, "expected");
  return expected.is_string() ? expected.as_string() : "";
}

// Works on copies so that `_tarvel` can be erased without touching the settings. Nodes that differ
// only in that member then compare equal, and commit_settings keeps their test results.
json::Value nodes_without_marker(const json::Value& settings) {
  json::Object nodes;
  if (const json::Object* all = member(settings, "nodes").if_object()) {
    for (const auto& entry : *all) {
      json::Value node = entry.value;
      if (node.is_object()) node.as_object().erase("_tarvel");
      nodes.push_back(entry.key, std::move(node));
    }
  }
  return nodes;
}

// id text -> subscription; a later repeat of an id wins.
std::map<std::string, json::Value> subscriptions_by_id(const json::Value& settings) {
  std::map<std::string, json::Value> by_id;
  if (const json::Array* list = member(settings, "subscriptions").if_array()) {
    for (const auto& subscription : *list) {
      const json::Value* id = subscription.get("id");
      // A subscription without an id is filed under the empty text, so several of them share one
      // place.
      by_id[id != nullptr ? display_text(*id) : ""] = subscription;
    }
  }
  return by_id;
}

// An absent id and one that is not a text both give nullopt, so two documents without an id count
// as the same configuration.
std::optional<std::string> configuration_id(const json::Value& settings) {
  const json::Value& id = member(member(settings, "ui_preferences"), "configuration_id");
  if (!id.is_string()) return std::nullopt;
  return id.as_string();
}

// Equal by the members' presence and values; both missing counts as equal.
bool same_member(const json::Value& a, const json::Value& b, std::string_view key) {
  const json::Value* x = a.get(key);
  const json::Value* y = b.get(key);
  if (x == nullptr || y == nullptr) return x == y;
  return *x == *y;
}

// Logs one warning for each route whose exit, last pool or expected text changed on a port that
// was there before. Routes are paired by port and not by name, so a rename alone logs nothing.
void write_timeline(const json::Value& old_settings, const json::Value& new_settings) {
  const json::Array* new_routes = member(new_settings, "routes").if_array();
  const json::Array* old_routes = member(old_settings, "routes").if_array();
  if (new_routes == nullptr || old_routes == nullptr || !log::enabled(log::Level::Warning)) return;
  for (const auto& route : *new_routes) {
    const json::Value& port = member(route, "port");
    const json::Value* before = nullptr;
    for (const auto& old_route : *old_routes) {
      if (member(old_route, "port") == port) {
        before = &old_route;
        break;
      }
    }
    // A port that had no route before is an addition and not a change of exit.
    if (before == nullptr) continue;
    bool changed = !(route_exit(*before) == route_exit(route)) || last_pool(*before) != last_pool(route) ||
                   expected_text(*before) != expected_text(route);
    if (!changed) continue;
    log::warning(kTimeline, "端口 " + compact(port) + " · 出口配置变更 · " + compact(member(*before, "name")) +
                                " → " + compact(member(route, "name")));
  }
}

void sync_profile_config(json::Value& document) {
  json::Value* profiles = document.get("network_profiles");
  if (profiles == nullptr || !profiles->is_array()) return;
  // Copied, because the loop below modifies the document this value lives in.
  json::Value active = member(document, "active_profile");
  std::optional<json::Value> config;
  for (auto& profile : profiles->as_array()) {
    const json::Value* id = profile.is_object() ? profile.get("id") : nullptr;
    if (id == nullptr || !(*id == active)) continue;
    // Computed at the first match and before any profile is written, so all profiles with the
    // active id receive the same config, and none is computed when no id matches.
    if (!config) config = settings::normalize_profile_config(document);
    profile.as_object().set("config", *config);
  }
}

// Over the engine's connection when it holds one, else the service link opens its own.
std::expected<json::Value, AppError> send_policy(DesktopApi& api, const json::Value& policy,
                                                 const platform::TunSessionLease& connection) {
  std::expected<json::Value, AppError> reply;
  // An empty lease converts to false; that is how commit_settings chooses the separate link when
  // no leased session exists.
  if (connection) {
    platform::TunGuardServiceLink link(connection.session());
    reply = settings::send_guard_set(policy, link);
  } else {
    settings::GuardServiceLink* link = api.environment().guard_link.get();
    if (link == nullptr) return std::unexpected(AppError::refused("无法连接 Tarvel TUN 服务。"));
    reply = settings::send_guard_set(policy, *link);
  }
  // Only a successful reply is remembered, so a failed send leaves the last known guard status in
  // place.
  if (reply) {
    std::lock_guard lock(api.last_guard_status_mutex);
    api.last_guard_status = *reply;
  }
  return reply;
}

// What the engine last started with, when that is a non-empty object; else the settings.
json::Value previous_start_request(DesktopApi& api) {
  auto request = api.backend().last_start_request();
  // Returns a copy, so commit_from_action can still start from it after the engine was stopped and
  // the settings changed.
  if (request && request->is_object() && !request->as_object().empty()) return std::move(*request);
  return *api.current_settings();
}

// Port 0 counts as no port, so verify_route_groups never takes a change from or to 0 for a switch
// between two ports.
std::optional<std::int64_t> counted_port(const std::optional<std::int64_t>& port) {
  if (port && *port != 0) return port;
  return std::nullopt;
}

bool has_dns_group(const json::Value& config) {
  if (const json::Array* groups = member(config, "proxy-groups").if_array()) {
    for (const auto& group : *groups) {
      const json::Value& name = member(group, "name");
      if (name.is_string() && name.as_string() == "tarvel-dns") return true;
    }
  }
  return false;
}

// Checks the range before narrowing; without it 65537 would turn into port 1.
std::optional<std::uint16_t> as_port(std::int64_t port) {
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::set<std::string> catalog_category_ids() { return settings::catalog_category_ids(); }

// The group name depends on the route's position as well as on the route, so moving the same route
// in the list can change the answer. Without any route a fixed name is used.
std::string selected_exit_group(const json::Value& settings) {
  std::size_t position = 0;
  const json::Value* route = settings::system_proxy_route_value(settings, &position);
  if (route == nullptr) return "tarvel-1-exit";
  return settings::route_endpoint_name(*route, position);
}

// The state is held weakly, so each operation takes a strong handle first and keeps it until it
// returns; the references used in between rely on that handle.
std::shared_ptr<DesktopApi> SettingsCommit::api() const {
  auto strong = api_.lock();
  if (!strong) fatal("the desktop state is gone while a commit still runs");
  return strong;
}

// An error from the policy, or from the save, returns before any live state has changed.
// `routes_changed` also makes the step raise the route generation and forget the route health.
std::expected<void, AppError> SettingsCommit::commit_settings(json::Value document, bool routes_changed,
                                                              bool backup) {
  auto api_handle = api();
  DesktopApi& api = *api_handle;
  std::shared_ptr<const json::Value> old_handle = api.current_settings();
  const json::Value& old = *old_handle;

  sync_profile_config(document);

  // The guard's policy goes to the service before anything is written.
  std::optional<json::Value> policy;
  // A policy is sent only if the guard was enabled before and stays enabled; switching it on or
  // off sends nothing from here. changed_guard_policy may also give no policy, and then nothing is
  // sent either.
  if (json::truthy(document.get("system_guard_enabled")) && old.is_object() &&
      json::truthy(old.get("system_guard_enabled"))) {
    auto changed = settings::changed_guard_policy(old, document, api.environment().catalog_category_ids);
    if (!changed) return std::unexpected(changed.error());
    policy = std::move(*changed);
  }
  {
    // A core run by the service holds its only connection; the lease keeps that connection
    // from being closed under the policy, the save and a resend. Without a policy to send,
    // a stop need not wait for the save.
    platform::TunSessionLease connection = platform::lease_running_tun_session();
    if (!policy) connection = platform::TunSessionLease();
    if (policy) {
      auto sent = send_policy(api, *policy, connection);
      if (!sent) return std::unexpected(sent.error());
    }
    if (auto saved = settings::save_settings(document, backup); !saved) {
      // The service already has the new policy while the settings stay old, so the old policy is
      // rebuilt and sent again. If that fails too, its error is returned in place of the save's.
      if (policy) {
        auto old_policy = settings::normalize_routing(old, api.environment().catalog_category_ids);
        if (!old_policy) return std::unexpected(old_policy.error());
        auto resent = send_policy(api, *old_policy, connection);
        if (!resent) return std::unexpected(resent.error());
      }
      return std::unexpected(saved.error().app_error());
    }
  }

  write_timeline(old, document);

  // Compared while `old` and `document` are both whole; the document is moved away further down.
  bool nodes_changed = !(nodes_without_marker(old) == nodes_without_marker(document));
  if (nodes_changed) {
    std::lock_guard lock(api.node_tests->mutex);
    // Cancel flag, revision and cleared results change under one lock, so a reader holding it does
    // not see the new revision with old results.
    api.node_tests->cancel.store(true);
    api.node_tests->revision += 1;
    if (json::Value* results = api.node_tests->document.get("results"); results != nullptr && results->is_object()) {
      results->as_object().clear();
    }
  }

  {
    // Held until the settings are swapped, so others that take this lock see the trimmed caches,
    // the new settings and the new revisions together.
    std::lock_guard state(api.app_state_lock);
    auto old_subscriptions = subscriptions_by_id(old);
    auto new_subscriptions = subscriptions_by_id(document);
    bool same_configuration = configuration_id(old) == configuration_id(document);
    {
      std::lock_guard lock(api.usage_reports_mutex);
      json::Object kept;
      for (auto& entry : api.usage_reports) {
        auto before = old_subscriptions.find(entry.key);
        auto after = new_subscriptions.find(entry.key);
        bool in_neither = before == old_subscriptions.end() && after == new_subscriptions.end();
        bool unchanged = before != old_subscriptions.end() && after != new_subscriptions.end() &&
                         before->second == after->second;
        // A report stays if its subscription is wholly unchanged or if no subscription has its key
        // in either document. Any edited member, a removal or another configuration id drops it.
        if (same_configuration && (in_neither || unchanged)) kept.push_back(entry.key, std::move(entry.value));
      }
      api.usage_reports = std::move(kept);
    }
    {
      std::lock_guard lock(api.pending_updates_mutex);
      json::Object kept;
      for (auto& entry : api.pending_subscription_updates) {
        auto before = old_subscriptions.find(entry.key);
        auto after = new_subscriptions.find(entry.key);
        // Less strict than for usage reports: only `url` and `updated` must agree. A renamed
        // subscription keeps its pending update but loses its usage report.
        if (same_configuration && before != old_subscriptions.end() && after != new_subscriptions.end() &&
            same_member(before->second, after->second, "url") &&
            same_member(before->second, after->second, "updated")) {
          kept.push_back(entry.key, std::move(entry.value));
        }
      }
      api.pending_subscription_updates = std::move(kept);
    }
    // The size reveals a removal the loop cannot see: going from ids a, b to a leaves nothing new
    // to find. Replacing b by c keeps the size, and the loop then misses c among the old ones.
    bool subscription_nodes_changed = old_subscriptions.size() != new_subscriptions.size();
    for (const auto& [id, subscription] : new_subscriptions) {
      auto before = old_subscriptions.find(id);
      if (before == old_subscriptions.end() || !(member(before->second, "nodes") == member(subscription, "nodes"))) {
        subscription_nodes_changed = true;
      }
    }
    if (nodes_changed || subscription_nodes_changed) {
      std::lock_guard lock(api.exit_stability->mutex);
      {
        // The stop flag is set under control_mutex before the notify, so a waiter that checks it
        // under that mutex cannot miss the change between its check and its wait.
        std::lock_guard control(api.exit_stability->control_mutex);
        api.exit_stability->stop = true;
      }
      api.exit_stability->pause.notify_all();
      if (api.exit_stability->document.is_object()) {
        api.exit_stability->document.as_object().set("source", nullptr);
        api.exit_stability->document.as_object().set("results", json::Object{});
      }
      api.exit_stability->revision += 1;
    }
    // `document` is moved here, so everything that compares with it has to come before.
    api.replace_settings(std::move(document));
    api.config_revision.fetch_add(1);
    if (routes_changed) {
      api.route_generation.fetch_add(1);
      std::lock_guard lock(api.route_health_mutex);
      api.route_health.clear();
    }
  }
  // Called after app_state_lock is released, so listeners may take that lock themselves.
  api.notify_changed();
  return {};
}

std::expected<std::optional<json::Value>, AppError> SettingsCommit::verify_route_groups(json::Value document,
                                                                                        std::string_view status) {
  using Outcome = std::expected<std::optional<json::Value>, AppError>;
  auto api_handle = api();
  DesktopApi& api = *api_handle;
  core::Backend& engine = api.backend();
  auto applied = [&]() -> Outcome {
    if (!status.empty()) api.dispatch().set_status_message(std::string(status));
    return std::optional<json::Value>();
  };
  // With no core running there is nothing to compare or keep alive, so the document is committed
  // at once as a route change.
  if (!engine.core_running()) {
    if (auto committed = commit_settings(std::move(document), true, true); !committed) {
      return std::unexpected(committed.error());
    }
    return applied();
  }

  std::shared_ptr<const json::Value> old = api.current_settings();
  json::Value previous = previous_start_request(api);
  std::optional<json::Value> old_config;
  // A refusal to build the old configuration is tolerated: old_config stays empty and the document
  // goes back to the caller. Other errors end the operation.
  if (auto built = api.generate_core_config(previous, false)) {
    old_config = std::move(*built);
  } else if (built.error().code != ErrorCode::action_refused) {
    return std::unexpected(built.error());
  }
  if (!json::truthy(document.get("routes"))) return std::optional<json::Value>(std::move(document));
  auto new_config = api.generate_core_config(document, false);
  if (!new_config) return std::unexpected(new_config.error());
  // Only an identical core configuration can be applied without a restart. Up to this point
  // nothing has been changed, so handing the document back costs nothing.
  if (!old_config || !(*old_config == *new_config)) return std::optional<json::Value>(std::move(document));

  const json::Value* old_routes = old->get("routes");
  const json::Value* new_routes = document.get("routes");
  bool routes_differ = old_routes == nullptr || new_routes == nullptr || !(*old_routes == *new_routes);

  auto previous_port = settings::system_proxy_target_port(previous);
  if (!previous_port) return std::unexpected(previous_port.error());
  auto new_port = settings::system_proxy_target_port(document);
  if (!new_port) return std::unexpected(new_port.error());
  auto from = counted_port(*previous_port);
  auto to = counted_port(*new_port);
  bool switch_port = false;
  // The proxy is moved only when both ports exist, differ, and the proxy is in use. From 7890 to
  // 7891 with an empty answer, switch_port stays false.
  if (from && to && *from != *to) {
    // A non-empty answer means the engine applied the proxy and it is still in place.
    auto applied_proxy = engine.check_system_proxy();
    if (!applied_proxy) return std::unexpected(applied_proxy.error());
    switch_port = !applied_proxy->empty();
  }
  std::string previous_group = selected_exit_group(previous);
  std::string new_group = selected_exit_group(document);
  // Other documents can give the same core configuration and still select another exit group; that
  // matters for DNS only if the configuration has the tarvel-dns group.
  bool renew_dns = previous_group != new_group && has_dns_group(*new_config);

  // The commit below consumes `document`, but the engine still has to be given it as its last
  // start request.
  json::Value kept_copy = document;
  // The commit comes last, so a failed flush or proxy switch leaves the saved settings untouched.
  auto live = [&]() -> std::expected<void, AppError> {
    if (renew_dns) {
      if (auto flushed = engine.flush_core_dns(new_group); !flushed) return flushed;
    }
    if (switch_port) {
      if (auto moved = engine.apply_system_proxy(as_port(*to)); !moved) return moved;
    }
    return commit_settings(std::move(document), routes_differ, true);
  }();
  if (!live) {
    // The undo follows the two flags and not how far the steps came, so a failed flush also sets
    // the old port again. An error while undoing replaces the original one.
    if (switch_port) {
      if (auto back = engine.apply_system_proxy(as_port(*from)); !back) return std::unexpected(back.error());
    }
    if (renew_dns) {
      if (auto back = engine.flush_core_dns(previous_group); !back) return std::unexpected(back.error());
    }
    return std::unexpected(live.error());
  }
  // Makes the last health check count as never done, because its result belonged to the old
  // routes.
  if (routes_differ) api.last_health_check.store(sys::kNever);
  if (auto runtime = engine.apply_route_runtime(*api.current_settings(), *new_config); !runtime) {
    return std::unexpected(runtime.error());
  }
  // Recorded only once the runtime change succeeded, since previous_start_request takes this
  // document for what the engine is running.
  engine.set_last_start_request(std::move(kept_copy));
  return applied();
}

// Returns null when the change is done, or an object with `detail` or `elevation_required` when it
// was saved but capture cannot begin yet. `start` matters only while the core is stopped.
std::expected<json::Value, AppError> SettingsCommit::commit_from_action(json::Value document, std::string_view status,
                                                                        bool start) {
  auto api_handle = api();
  DesktopApi& api = *api_handle;
  core::Backend& engine = api.backend();
  settings::sync_active_profile(document);
  bool has_routes = json::truthy(document.get("routes"));
  if (has_routes) {
    // A trial build whose result is dropped: a document that yields no core configuration is
    // refused before anything is saved or stopped.
    if (auto built = api.generate_core_config(document, false); !built) return std::unexpected(built.error());
  }
  bool was_running = engine.core_running();
  if (!was_running && !start) {
    if (auto committed = commit_settings(std::move(document), true, true); !committed) {
      return std::unexpected(committed.error());
    }
    return json::Value();
  }
  // Capture wanted, but with no active binding, no administrator rights and no running TUN
  // service. The settings are saved and the core is left as it is.
  if (json::truthy(document.get("app_capture")) && !engine.app_binding_active() &&
      !api.capture_rights().is_user_an_admin() && api.capture_rights().tun_service_state() != "running") {
    if (auto committed = commit_settings(std::move(document), false, true); !committed) {
      return std::unexpected(committed.error());
    }
    if (!api.offers_elevated_relaunch()) {
      api.dispatch().set_status_message(std::string(kCaptureSavedForTunService));
      return json::Value(json::Object{{"detail", std::string(kCaptureSavedForTunService)}});
    }
    api.dispatch().set_status_message(std::string(kElevationNeeded));
    return json::Value(json::Object{{"elevation_required", true}});
  }
  // Checked before the stop, so a document without routes cannot take down a running core.
  if (!has_routes) return std::unexpected(AppError::refused(std::string(kKeepOneRoute)));

  json::Value previous;
  if (was_running) {
    // Read before the stop and the commit, while it still describes the running core; it is what
    // the core returns to on failure.
    previous = previous_start_request(api);
    if (log::enabled(log::Level::Info)) log::info(kTimeline, "内核重启 · 配置变更 · " + running_action(api));
    if (auto stopped = engine.stop(); !stopped) return std::unexpected(stopped.error());
  }
  json::Value started_with = document;
  // The core starts with a copy first, and only a successful start leads to the commit, which
  // consumes `document`. A document the core rejects is thus never saved.
  std::expected<void, AppError> outcome = engine.start(started_with);
  if (outcome) outcome = commit_settings(std::move(document), true, true);
  if (outcome) {
    api.last_health_check.store(sys::kNever);
    std::string text = status.empty() ? std::string(kDefaultStatus) : std::string(status);
    if (was_running) {
      text += kRestartedSuffix;
    } else {
      std::lock_guard lock(api.auto_restarts_mutex);
      api.auto_restarts.clear();
    }
    api.dispatch().set_status_message(std::move(text));
    return json::Value();
  }
  AppError failure = outcome.error();
  // Reached after a failed start or a failed commit; in the second case the core is running with
  // the new document and has to stop before the old one can start.
  if (auto stopped = engine.stop(); !stopped) return std::unexpected(stopped.error());
  if (!was_running) return std::unexpected(failure);
  // Success here still returns an error: the old core runs again, but the requested change did not
  // take place. The message carries the first failure's text.
  if (engine.start(previous)) return std::unexpected(AppError::refused(std::string(kRestoredPrefix) + failure.message));
  return std::unexpected(AppError::refused(std::string(kNeitherStarted)));
}

std::expected<json::Value, AppError> verify_and_commit(DesktopApi& api, json::Value document,
                                                       std::string_view status) {
  auto verified = api.dispatch().verify_route_groups(std::move(document), status);
  if (!verified) return std::unexpected(verified.error());
  // An empty optional means the change is finished; committing again would raise the revision
  // twice.
  if (!verified->has_value()) return json::Value();
  return api.dispatch().commit_from_action(std::move(**verified), status, false);
}

}  // namespace tarvel::api
