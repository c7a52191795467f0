/*
 * Counts a bound program's TCP connections on the TUN adapter by whether their chains hold the
 * outlet of the program's route. check_app_bindings takes the engine lock, requires a running core
 * with app binding on, and reads the connection list from the core and then, under the system
 * guard, from the service. It passes that list to count_binding_connections, which uses no engine
 * state and can therefore run on prepared JSON.
 */
#include "desktop/core/app_bindings.h"

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/core/connections.h"
#include "desktop/core/core_process.h"
#include "desktop/core/engine.h"
#include "desktop/settings/full_lower.h"
#include "desktop/settings/route_chains.h"

namespace tarvel::core {

namespace {

// Static, so the references that member() hands out stay valid after it returns.
const json::Value& null_value() {
  static const json::Value null;
  return null;
}

const json::Value& member(const json::Value& value, std::string_view key) {
  const json::Value* found = value.get(key);
  return found != nullptr ? *found : null_value();
}

// Anything but a string reads as empty text, so a malformed entry does not stop the count.
std::string lower_text(const json::Value& value) {
  return value.is_string() ? settings::full_lowercase(value.as_string()) : std::string();
}

}  // namespace

std::expected<AppBindingCounts, AppError> count_binding_connections(const json::Value& settings, std::size_t position,
                                                                    const json::Array& connections) {
  const json::Value* bindings = settings.get("bindings");
  if (bindings == nullptr || !bindings->is_array()) return std::unexpected(AppError::internal("KeyError: 'bindings'"));
  const json::Array& list = bindings->as_array();
  if (position >= list.size()) return std::unexpected(AppError::internal("IndexError: list index out of range"));
  const json::Value& binding = list[position];

  const json::Value* routes = settings.get("routes");
  if (routes == nullptr || !routes->is_array()) return std::unexpected(AppError::internal("KeyError: 'routes'"));
  // A missing "route" and a missing "name" match each other; null is a value like any other.
  const json::Value* wanted = binding.get("route");
  std::optional<std::string> outlet;
  const json::Array& route_list = routes->as_array();
  // The first route with the wanted name decides, and its index goes into the outlet name: a route
  // matched at index 1 is expected in the tests as "tarvel-2-exit".
  for (std::size_t i = 0; i < route_list.size() && !outlet; ++i) {
    const json::Value* name = route_list[i].get("name");
    bool same = (name == nullptr || wanted == nullptr) ? name == wanted : *name == *wanted;
    if (same) outlet = settings::route_endpoint_name(route_list[i], i);
  }
  if (!outlet) return std::unexpected(AppError::internal("StopIteration"));

  // Gathered from the whole list, not just the binding at position, because a name binding gives
  // up connections that a path binding claims.
  std::vector<std::string> path_bindings;
  for (const json::Value& other : list) {
    if (member(other, "kind") == json::Value("path")) path_bindings.push_back(lower_text(member(other, "process")));
  }
  const json::Value& kind = member(binding, "kind");
  std::string target = lower_text(member(binding, "process"));

  AppBindingCounts counts;
  json::Value outlet_value(*outlet);
  for (const json::Value& connection : connections) {
    const json::Value& found = member(connection, "metadata");
    // Null, empty or missing metadata yields empty type and network texts, so the filter below
    // skips the entry.
    const json::Value& metadata = found.truthy() ? found : null_value();
    if (lower_text(member(metadata, "type")) != "tun" || lower_text(member(metadata, "network")) != "tcp") continue;
    std::string path = lower_text(member(metadata, "processPath"));
    std::string name = lower_text(member(metadata, "process"));
    bool matches;
    // With a path binding on D:\a.exe, a connection from that file is left out of a name binding
    // on a.exe, while one from E:\a.exe still counts there.
    if (kind == json::Value("name")) {
      if (std::find(path_bindings.begin(), path_bindings.end(), path) != path_bindings.end()) continue;
      matches = name == target;
    } else if (kind == json::Value("path")) {
      matches = path == target;
    } else {
      // Any other kind, or none, compares names without giving way to path bindings.
      matches = name == target;
    }
    if (!matches) continue;
    const json::Value& chains = member(connection, "chains");
    bool on_route = chains.is_array() &&
                    std::find(chains.as_array().begin(), chains.as_array().end(), outlet_value) != chains.as_array().end();
    ++(on_route ? counts.on_route : counts.off_route);
  }
  return counts;
}

std::expected<AppBindingCounts, AppError> check_app_bindings(CoreEngine& engine, const json::Value& settings,
                                                             std::size_t position) {
  // Held through both reads and the count, not only for the state check.
  std::lock_guard lock(engine.engine_lock());
  auto endpoint = engine.controller_endpoint();
  if (!endpoint || !engine.core_running() || !engine.app_binding_active()) {
    return std::unexpected(AppError::refused("请先启动 Tarvel 并启用应用绑定。"));
  }
  auto reading = fetch_core_connections(*endpoint, 0.0);
  if (!reading) return std::unexpected(reading.error());
  json::Array connections;
  if (reading->reply) {
    if (const json::Value* list = reading->reply->get("connections"); list != nullptr && list->is_array()) {
      connections = list->as_array();
    }
  }
  // The guard's list replaces the core's instead of adding to it. The core is still asked first,
  // so a failed core read is returned even when a guard is present.
  if (auto session = engine.service_session(); session && session->system_guard()) {
    auto guarded = session->session_request("guard_connections", json::Object{});
    if (!guarded) return std::unexpected(guarded.error());
    if (!guarded->is_array()) return std::unexpected(AppError::internal("TUN 服务回复格式无效。"));
    connections = guarded->as_array();
  }
  return count_binding_connections(settings, position, connections);
}

}  // namespace tarvel::core
