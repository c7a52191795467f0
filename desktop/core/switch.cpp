/*
 * Takes a running core from one settings document to another. switch_exit generates both
 * configurations and compares them: a difference beyond the ordinary node leads to a reload,
 * otherwise the node and the selected outlet are switched on their own. Watchers stop before
 * groups change, the route runtime is applied once the core has taken the change, and the system
 * proxy port moves last. All of it runs under the engine lock, and the first failing step returns
 * its error without undoing earlier ones.
 */
#include "desktop/core/switch.h"

#include <algorithm>

#include "common/json/compact.h"
#include "common/log/log.h"
#include "common/sys/socket.h"
#include "common/yaml/writer.h"
#include "desktop/core/config_request.h"
#include "desktop/core/connections.h"
#include "desktop/core/controller_client.h"
#include "desktop/core/core_process.h"
#include "desktop/core/engine.h"
#include "desktop/core/final_config.h"
#include "desktop/core/route_runtime.h"
#include "desktop/core/run_files.h"
#include "desktop/settings/guard_policy.h"
#include "desktop/settings/route_chains.h"
#include "desktop/settings/route_lookup.h"
#include "desktop/settings/service_catalog.h"
#include "desktop/settings/system_proxy_port.h"

namespace tarvel::core {

namespace {

using namespace std::chrono_literals;

// The member of "tarvel-selected-route" a document asks for.
std::string outlet_of(const json::Value& settings) {
  // The outlet name depends on the route's position as well as the route. Without a system proxy
  // route the first exit is used, so two such documents compare as the same selection.
  std::size_t position = 0;
  const json::Value* route = settings::system_proxy_route_value(settings, &position);
  if (route == nullptr) return "tarvel-1-exit";
  return settings::route_endpoint_name(*route, position);
}

std::vector<std::string> group_names(const json::Value& config) {
  std::vector<std::string> names;
  const json::Value* groups = config.get("proxy-groups");
  if (groups == nullptr || !groups->is_array()) return names;
  for (const json::Value& group : groups->as_array()) {
    // A group without a text name still adds an empty string, which matches none of the names
    // looked up here.
    const json::Value* name = group.get("name");
    names.push_back(name != nullptr && name->is_string() ? name->as_string() : std::string());
  }
  return names;
}

AppError net_failure(const sys::NetError& error) { return AppError::io(sys::system_error_of(error)); }

std::optional<std::uint16_t> as_port(const std::optional<std::int64_t>& port) {
  // The range check must come before the cast, which would turn 70000 into 4464.
  if (!port || *port < 0 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

// Watchers that read the core's groups stop before the groups change under them; the
// Claude guard is closed first so nothing slips past while no monitor runs.
std::expected<void, AppError> stop_watchers(CoreEngine& engine) {
  RouteRuntime& rt = engine.route_runtime();
  std::shared_ptr<ClaudeMonitorState> claude;
  {
    std::lock_guard lock(rt.claude_mutex);
    // Taking the pointer out under the lock makes this call the only one to stop that monitor, and
    // the stop itself runs without the mutex held.
    claude = std::exchange(rt.claude_monitor, nullptr);
  }
  if (claude) {
    stop_claude_monitor(*claude);
    auto endpoint = engine.controller_endpoint();
    if (!endpoint) return std::unexpected(AppError::internal("内核控制接口不存在。"));
    // Needed only if a monitor was running. A failure here ends the switch before any reload or
    // outlet selection.
    if (auto closed = select_proxy(*endpoint, "tarvel-claude-guard", "REJECT"); !closed) return closed;
  }
  std::shared_ptr<RouteFuseState> fuse;
  {
    std::lock_guard lock(rt.fuse_mutex);
    fuse = std::exchange(rt.route_fuse, nullptr);
  }
  if (fuse) stop_route_fuse(*fuse);
  stop_route_picker(engine);
  return {};
}

// Takes one of three ways: guard_switch for a guarding service session, reload for another service
// session, or a PUT to the controller when there is no session. guard_session implies a session,
// so it is not checked again.
std::expected<void, AppError> reload(CoreEngine& engine, const std::shared_ptr<ServiceCoreSession>& session,
                                     bool guard_session, const json::Value& target, json::Value& target_config) {
  {
    std::shared_ptr<ExitMonitorState> monitor;
    {
      std::lock_guard lock(engine.route_runtime().exit_mutex);
      // stop_watchers does not touch the exit monitor; it is taken out and signalled only when a
      // reload follows.
      monitor = std::exchange(engine.route_runtime().exit_monitor, nullptr);
    }
    if (monitor) sync::stop_signal(monitor->stop);
  }

  if (guard_session) {
    auto spec = settings::normalize_routing(target, settings::catalog_category_ids());
    if (!spec) return std::unexpected(spec.error());
    auto reply = session->session_request(
        "guard_switch", json::Object{{"spec", std::move(*spec)}, {"settings", build_service_settings(target)}});
    if (!reply) return std::unexpected(reply.error());
    const json::Value* active = reply->get("active");
    // A reply alone is not success: the guard must also report active as true, and a missing
    // member counts as refusal.
    if (active == nullptr || !(*active == json::Value(true))) {
      return std::unexpected(AppError::refused(std::string(kGuardNotReady)));
    }
  } else if (session) {
    auto reply = session->session_request("reload", json::Object{{"settings", build_service_settings(target)}});
    if (!reply) return std::unexpected(reply.error());
  } else {
    // target_config is passed by reference, so the port check below and the later steps in
    // switch_exit work with what this call leaves in it.
    if (auto built = build_core_config(engine, target, target_config); !built) return built;
    auto endpoint = require_controller_endpoint(engine);
    if (!endpoint) return std::unexpected(endpoint.error());
    std::string body = json::compact_json(json::Value(json::Object{{"payload", yaml::yaml_dump(target_config)}}), {});
    auto reply = core_controller_request(*endpoint, "PUT", "/configs?force=false", 15.0, body);
    if (!reply) return std::unexpected(reply.error());
    // Only 204 is success; a 200 would be refused too.
    if (reply->status != 204) return std::unexpected(AppError::refused(std::string(kReloadRefused)));
  }

  auto ports = config_listener_ports(target_config);
  if (!ports) return std::unexpected(ports.error());
  // An accepted reload does not prove that the listeners are open, so each port must take a
  // connection, with a fresh one second limit per port.
  for (std::uint16_t port : *ports) {
    auto open = sys::tcp_connect("127.0.0.1", port, sys::deadline_in(1s));
    if (!open) return std::unexpected(net_failure(open.error()));
  }
  return {};
}

std::expected<void, AppError> switch_ordinary(CoreEngine& engine, const std::shared_ptr<ServiceCoreSession>& session,
                                              const json::Value& target_ordinary) {
  if (session) {
    auto reply = session->session_request("ordinary", json::Object{{"node", target_ordinary}});
    if (!reply) return std::unexpected(reply.error());
    return {};
  }
  // A copy, because the fixed name is only for the provider; a service session gets the node
  // unchanged.
  json::Value node = target_ordinary;
  if (json::Object* object = node.if_object()) object->set("name", json::Value("ordinary-node"));
  // The write must come first: the request below carries no node, so the core can only find it in
  // the provider.
  if (auto written = write_ordinary_provider(engine, node); !written) return written;
  auto endpoint = require_controller_endpoint(engine);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto reply = core_controller_request(*endpoint, "PUT", "/providers/proxies/ordinary", 2.0);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 204) return std::unexpected(AppError::refused(std::string(kOrdinaryRefused)));
  return {};
}

std::expected<void, AppError> select_outlet(CoreEngine& engine, const json::Value& target_config,
                                            const std::string& outlet) {
  std::vector<std::string> groups = group_names(target_config);
  // A configuration without this group is no error; the selection is skipped, and the DNS group is
  // handled separately.
  if (contains_text("tarvel-selected-route", groups)) {
    auto endpoint = require_controller_endpoint(engine);
    if (!endpoint) return std::unexpected(endpoint.error());
    if (auto selected = select_proxy(*endpoint, "tarvel-selected-route", outlet); !selected) return selected;
  }
  if (contains_text("tarvel-dns", groups)) return flush_core_dns(engine, outlet);
  return {};
}

// The Windows setting follows the new port only while it still shows what the engine set.
std::expected<void, AppError> move_system_proxy(CoreEngine& engine, const json::Value& current,
                                                const json::Value& target) {
  auto from = settings::system_proxy_target_port(current);
  if (!from) return std::unexpected(from.error());
  auto to = settings::system_proxy_target_port(target);
  if (!to) return std::unexpected(to.error());
  if (*from == *to || !engine.manages_system_proxy()) return {};
  std::lock_guard lock(engine.system_proxy_mutex());
  // The check and the change share one lock, so no other holder of this mutex can alter the
  // setting in between.
  auto applied = platform::check_system_proxy(engine.system_proxy_locked());
  if (!applied) return std::unexpected(applied.error());
  if (applied->empty()) return {};
  return platform::apply_system_proxy(engine.system_proxy_locked(), as_port(*to));
}

}  // namespace

std::expected<void, AppError> switch_exit(CoreEngine& engine, const json::Value& current, const json::Value& target,
                                          bool rollback) {
  // Held until the function returns. move_system_proxy takes the system proxy mutex inside it, so
  // code needing both must lock in this order.
  std::lock_guard lock(engine.engine_lock());
  // Both documents are generated before anything is touched, so one that cannot be generated
  // leaves the running core as it was.
  auto current_config = generate_core_config(current, false);
  if (!current_config) return std::unexpected(current_config.error());
  auto target_config = generate_core_config(target, false);
  if (!target_config) return std::unexpected(target_config.error());

  std::optional<json::Value> current_ordinary = find_ordinary_proxy(*current_config);
  std::optional<json::Value> target_ordinary = find_ordinary_proxy(*target_config);
  bool ordinary_changed = current_ordinary && target_ordinary && !(*current_ordinary == *target_ordinary);
  // The current configuration with the target's ordinary node put in the old one's place. If it
  // then equals the target, the node was the only difference and no reload is needed; one more
  // changed rule makes them differ. A node present on one side only is not patched.
  json::Value patched_current = *current_config;
  if (ordinary_changed) {
    if (json::Value* proxies = patched_current.get("proxies"); proxies != nullptr && proxies->is_array()) {
      json::Array& list = proxies->as_array();
      auto found = std::find(list.begin(), list.end(), *current_ordinary);
      if (found != list.end()) *found = *target_ordinary;
    }
  }
  std::string target_outlet = outlet_of(target);
  bool selection_changed = outlet_of(current) != target_outlet;
  std::shared_ptr<ServiceCoreSession> session = engine.service_session();
  bool guard_session = session && session->system_guard();
  // With a guard session a new outlet goes through guard_switch, not select_outlet, so a changed
  // selection alone forces the reload.
  bool reload_needed = !(patched_current == *target_config) || (selection_changed && guard_session);

  if (reload_needed && !rollback) {
    auto before = config_listener_ports(*current_config);
    if (!before) return std::unexpected(before.error());
    auto after = config_listener_ports(*target_config);
    if (!after) return std::unexpected(after.error());
    for (std::uint16_t port : *after) {
      // Ports of the current configuration belong to the running core and would look taken. Going
      // from 7001 and 7002 to 7002 and 7003 tests only 7003. This happens before the watchers
      // stop, so a taken port changes nothing.
      if (std::find(before->begin(), before->end(), port) != before->end()) continue;
      if (auto free = port_free(port); !free) return free;
    }
  }

  // A change of the ordinary node alone leaves the watchers running.
  if (selection_changed || reload_needed) {
    if (auto stopped = stop_watchers(engine); !stopped) return stopped;
  }

  if (reload_needed) {
    if (auto reloaded = reload(engine, session, guard_session, target, *target_config); !reloaded) return reloaded;
  } else {
    if (ordinary_changed) {
      if (auto switched = switch_ordinary(engine, session, *target_ordinary); !switched) return switched;
    }
    if (selection_changed) {
      if (auto selected = select_outlet(engine, *target_config, target_outlet); !selected) return selected;
    }
  }

  if (reload_needed || selection_changed) {
    invalidate_connections_cache();
    // Comes after the core has taken the change, so the runtime is set up against the new groups.
    if (auto applied = engine.apply_route_runtime(target, *target_config); !applied) return applied;
    if (log::enabled(log::Level::Info)) {
      std::string label = rollback ? "回滚" : reload_needed ? "重载规则" : "切换出口";
      log::info("tarvel.timeline", "在线更新 · 固定端口 " + system_proxy_port(current) + " → " +
                                       system_proxy_port(target) + " · " + label);
    }
  }
  // Last, so that after a reload the system proxy moves only once the new listeners have answered.
  // With equal ports it returns without doing anything.
  return move_system_proxy(engine, current, target);
}

}  // namespace tarvel::core
