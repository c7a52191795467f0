#include "desktop/api/import/cloud_actions.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/crypto/digest.h"
#include "common/crypto/random.h"
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/commit.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/editing/node_editing.h"
#include "desktop/import/cloud_config.h"
#include "desktop/import/cloud_device.h"
#include "desktop/import/cloud_sync.h"
#include "desktop/import/ssh_runner.h"
#include "common/log/log.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/state/settings_helpers.h"

namespace tarvel::api {

using settings::AppError;

namespace {

constexpr std::int64_t kFirstPoolPort = 7901;
constexpr std::int64_t kLastPoolPort = 7999;
constexpr std::int64_t kDefaultSmartPort = 7900;
constexpr std::string_view kSaved = "云端设备已保存";

const json::Value& member_or_null(const json::Value& object, std::string_view key) {
  static const json::Value none;
  const json::Value* value = object.get(key);
  return value == nullptr ? none : *value;
}

std::optional<std::int64_t> non_negative_integer(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_u64() && value->as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->as_u64());
  }
  if (value->is_i64() && value->as_i64() >= 0) return value->as_i64();
  return std::nullopt;
}

std::optional<std::int64_t> integer(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_u64()) {
    if (value->as_u64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value->as_u64());
  }
  if (value->is_i64()) return value->as_i64();
  return std::nullopt;
}

std::optional<std::int64_t> free_pool_port(const json::Value& settings, const json::Array& routes) {
  std::set<std::int64_t> taken;
  const json::Value* smart = settings.get("smart_routing");
  taken.insert(non_negative_integer(smart != nullptr ? smart->get("port") : nullptr).value_or(kDefaultSmartPort));
  for (const json::Value& route : routes) {
    if (auto port = integer(route.get("port"))) taken.insert(*port);
  }
  for (std::int64_t port = kFirstPoolPort; port <= kLastPoolPort; ++port) {
    if (!taken.contains(port)) return port;
  }
  return std::nullopt;
}

std::string free_route_name(const json::Array& routes, std::string name) {
  auto taken = [&](const std::string& candidate) {
    for (const json::Value& route : routes) {
      const json::Value* own = route.get("name");
      if (own != nullptr && own->is_string() && own->as_string() == candidate) return true;
    }
    return false;
  };
  while (taken(name)) name += " · 新";
  return name;
}

// 16 random bytes as a version-4 UUID, in hexadecimal without hyphens.
std::string new_device_id() {
  std::array<std::uint8_t, 16> bytes{};
  crypto::fill_random_bytes(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return crypto::hex_lower(bytes);
}

// A device's route and its server are named by a text id; anything else names no device.
bool is_text_id(const json::Value& id) { return id.is_string() && !id.as_string().empty(); }

json::Array list_member(const json::Value& settings, std::string_view key) {
  const json::Value* value = settings.get(key);
  return value != nullptr && value->is_array() ? value->as_array() : json::Array{};
}

}  // namespace

AppError port_pool_exhausted_error() { return AppError::refused("7901–7999 端口已用完，请先整理本地链路。"); }

json::Array other_cloud_devices(const json::Value& devices, const json::Value& request) {
  json::Array kept;
  if (!devices.is_array()) return kept;
  const json::Value& id = member_or_null(request, "id");
  for (const json::Value& device : devices.as_array()) {
    if (!(member_or_null(device, "id") == id)) kept.push_back(device);
  }
  return kept;
}

std::expected<json::Value, AppError> save_cloud_device(DesktopApi& api, const json::Value& payload) {
  auto record = imports::validate_cloud_device(payload);
  if (!record) return std::unexpected(record.error());
  json::Value copy = *api.current_settings();
  if (!copy.is_object()) copy = json::Object{};
  const std::string& node = record->get("node")->as_string();

  if (auto screened = check_exit_not_excluded(api, node, copy); !screened) return std::unexpected(screened.error());
  ConfigCalls& calls = api.config_calls();
  auto request = [&calls](std::string_view op, const json::Value& settings, const json::Object& extras) {
    return calls.request_core_config(op, settings, extras);
  };
  if (auto built = imports::build_cloud_node_config(member_or_null(copy, "nodes"), *record, request); !built) {
    return std::unexpected(built.error());
  }

  json::Array devices = list_member(copy, "cloud_devices");
  const json::Value& wanted = member_or_null(payload, "id");
  json::Value* device = nullptr;
  // A new device (no id sent) is never one of the stored ones, an id-less one included.
  for (json::Value& candidate : devices) {
    if (!wanted.truthy()) break;
    if (member_or_null(candidate, "id") == wanted) {
      device = &candidate;
      break;
    }
  }
  if (device == nullptr && wanted.truthy()) return std::unexpected(AppError::refused("设备已移除，请重新新建。"));
  for (const json::Value& other : devices) {
    if (&other == device) continue;
    bool twin = true;
    for (std::string_view key : {"host", "user", "proxy_port"}) {
      if (!(member_or_null(other, key) == member_or_null(*record, key))) twin = false;
    }
    if (twin) {
      return std::unexpected(AppError::refused("该服务器已有设备使用此代理端口，请编辑原设备或更换端口。"));
    }
  }
  if (device == nullptr) device = &devices.emplace_back(json::Object{{"id", new_device_id()}});
  if (!device->is_object()) *device = json::Object{};
  // Only a text id names a device for its route and its sync; a stored one without gets one now.
  if (!is_text_id(member_or_null(*device, "id"))) device->as_object().set("id", new_device_id());
  json::Value id = member_or_null(*device, "id");
  for (const json::Member& member : record->as_object()) device->as_object().set(member.key, member.value);

  json::Array routes = list_member(copy, "routes");
  json::Value* route = nullptr;
  for (json::Value& candidate : routes) {
    if (member_or_null(candidate, "_cloud_id") == id) {
      route = &candidate;
      break;
    }
  }
  if (route == nullptr) {
    auto port = free_pool_port(copy, routes);
    if (!port) return std::unexpected(port_pool_exhausted_error());
    std::string name = free_route_name(routes, fmt::format("云端共用 · {}", record->get("name")->as_string()));
    route = &routes.emplace_back(
        json::Object{{"name", std::move(name)}, {"port", static_cast<long long>(*port)}, {"_cloud_id", id}});
  }
  if (!route->is_object()) *route = json::Object{};
  json::Object& members = route->as_object();
  members.set("mode", "自定义链路");
  members.set("chain", json::Array{json::Value(node)});
  members.set("entry", node);
  members.set("exit", node);
  members.set("expected", "");

  copy.as_object().set("cloud_devices", std::move(devices));
  copy.as_object().set("routes", std::move(routes));

  if (auto generated = api.generate_core_config(copy, false); !generated) return std::unexpected(generated.error());
  if (auto committed = verify_and_commit(api, std::move(copy), kSaved); !committed) {
    return std::unexpected(committed.error());
  }
  return json::Value(json::Object{{"detail", "设备已保存，本机共用链路已准备好。点击“同步并启用”连接云端。"}});
}

std::expected<json::Value, AppError> run_cloud_device(DesktopApi& api, const json::Value& device,
                                                      std::string_view action, const json::Value& nodes,
                                                      const std::optional<std::string>& install_target) {
  imports::SshRunner run = api.environment().run_ssh;
  if (!run) {
    run = [](const json::Value& d, const std::string& command, const std::string& input, double timeout) {
      return imports::run_ssh(d, command, input, timeout, imports::find_ssh_executable());
    };
  }
  ConfigCalls& calls = api.config_calls();
  auto request = [&calls](std::string_view op, const json::Value& settings, const json::Object& extras) {
    return calls.request_core_config(op, settings, extras);
  };
  return imports::sync_cloud_device(device, action, nodes, install_target, run, request);
}

std::expected<void, AppError> lock_cloud_device(DesktopApi& api, const json::Value& id, const json::Object& members) {
  auto guard = begin_operation(api, "sync_cloud");
  if (!guard) return std::unexpected(guard.error());
  json::Value copy = *api.current_settings();
  std::expected<void, AppError> result;
  json::Value* devices = copy.get("cloud_devices");
  json::Value* device = nullptr;
  if (devices != nullptr && devices->is_array()) {
    for (json::Value& candidate : devices->as_array()) {
      if (member_or_null(candidate, "id") == id) {
        device = &candidate;
        break;
      }
    }
  }
  if (device != nullptr && device->is_object()) {
    for (const json::Member& member : members) device->as_object().set(member.key, member.value);
    result = api.commit_settings(std::move(copy), false, true);
  }
  end_operation(api, std::move(*guard));
  return result;
}

std::expected<json::Value, AppError> sync_cloud_task(DesktopApi& api, const json::Value& payload) {
  auto settings = api.current_settings();
  const json::Value& id = member_or_null(payload, "id");
  const json::Value* device = nullptr;
  if (const json::Value* devices = settings->get("cloud_devices"); devices != nullptr && devices->is_array()) {
    for (const json::Value& candidate : devices->as_array()) {
      if (member_or_null(candidate, "id") == id) {
        device = &candidate;
        break;
      }
    }
  }
  if (device == nullptr) return std::unexpected(AppError::refused("设备已移除。"));
  const json::Value& nodes = member_or_null(*settings, "nodes");
  std::optional<std::string> target;
  if (const json::Value* given = payload.get("install_target"); given != nullptr && given->is_string()) {
    target = given->as_string();
  }
  auto synced = run_cloud_device(api, *device, "sync", nodes, target);
  if (!synced) {
    if (synced.error().code == settings::ErrorCode::action_refused) {
      if (auto saved = lock_cloud_device(api, id, json::Object{{"last_error", synced.error().message}}); !saved) {
        log::warning("tarvel_lib::api_system", fmt::format("无法保存云端设备的同步错误：{}", saved.error().message));
      }
    }
    return synced;
  }
  if (json::truthy(synced->get("install_required"))) return synced;
  ConfigCalls& calls = api.config_calls();
  auto request = [&calls](std::string_view op, const json::Value& s, const json::Object& extras) {
    return calls.request_core_config(op, s, extras);
  };
  auto fingerprint = imports::cloud_device_fingerprint(nodes, *device, request);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  double now = api.wall_clock();
  json::Object members{{"synced_at", std::isfinite(now) ? json::Value(now) : json::Value()},
                       {"fingerprint", std::move(*fingerprint)},
                       {"last_error", ""}};
  if (auto saved = lock_cloud_device(api, id, members); !saved) return std::unexpected(saved.error());
  return synced;
}

ActionHandlers::Result ActionHandlers::sync_cloud_task(DesktopApi& api, const json::Value& payload) {
  return api::sync_cloud_task(api, payload);
}

ActionHandlers::Result ActionHandlers::save_cloud_device(DesktopApi& api, const json::Value& payload) {
  return api::save_cloud_device(api, payload);
}

std::expected<json::Value, AppError> delete_cloud_device(DesktopApi& api, const json::Value& payload) {
  json::Value copy = *api.current_settings();
  const json::Value* wanted = payload.is_object() ? payload.as_object().find("id") : nullptr;
  const json::Value none;
  const json::Value& id = wanted != nullptr ? *wanted : none;
  const json::Value* devices = copy.get("cloud_devices");
  json::Array kept = other_cloud_devices(devices != nullptr ? *devices : json::Value(), payload);
  if (!copy.is_object()) copy = json::Object{};
  copy.as_object().set("cloud_devices", std::move(kept));
  if (auto committed = api.commit_settings(std::move(copy), false, true); !committed) {
    return std::unexpected(committed.error());
  }
  if (id.is_string()) {
    std::lock_guard lock(api.cloud_status_mutex);
    if (auto it = api.cloud_status_cache.find(id.as_string()); it != api.cloud_status_cache.end()) {
      api.cloud_status_cache.erase(it);
    }
  }
  return json::Value();
}

ActionHandlers::Result ActionHandlers::delete_cloud_device(DesktopApi& api, const json::Value& payload) {
  return api::delete_cloud_device(api, payload);
}

}  // namespace tarvel::api
