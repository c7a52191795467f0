#include "desktop/api/routes/route_actions.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "common/sys/app_clock.h"
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/checks/recovery_check.h"
#include "desktop/api/snapshot/rule_digest.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/core/core_process.h"
#include "desktop/settings/guard_policy.h"
#include "desktop/settings/parse_port.h"
#include "desktop/settings/route_lookup.h"
#include "desktop/settings/system_proxy_port.h"

namespace tarvel::api {

namespace {

using settings::AppError;

inline constexpr std::string_view kCoreStarted = "内核已启动，等待链路健康检测";

json::Value settings_copy(DesktopApi& api) { return *api.current_settings(); }

json::Value member_or_null(const json::Value& object, std::string_view key) {
  const json::Value* member = object.get(key);
  return member != nullptr ? *member : json::Value();
}

// Replaced in place, or appended when missing.
void put(json::Value& document, std::string key, json::Value value) {
  if (!document.is_object()) document = json::Object{};
  document.as_object().set(std::move(key), std::move(value));
}

bool exactly_true(const json::Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

bool has_routes(const json::Value& document) {
  const json::Value* routes = document.get("routes");
  return routes != nullptr && routes->is_array() && !routes->as_array().empty();
}

const json::Value* find_route(const json::Value& document, const json::Value& name) {
  const json::Value* routes = document.get("routes");
  if (routes == nullptr || !routes->is_array()) return nullptr;
  for (const auto& route : routes->as_array()) {
    if (member_or_null(route, "name") == name) return &route;
  }
  return nullptr;
}

json::Value start_request_or(DesktopApi& api, const json::Value& fallback) {
  auto stored = api.backend().last_start_request();
  return stored && stored->is_object() ? *stored : fallback;
}

std::expected<std::optional<std::uint16_t>, AppError> target_port(const json::Value& settings) {
  auto port = settings::system_proxy_target_port(settings);
  if (!port) return std::unexpected(port.error());
  if (!*port || **port < 1 || **port > 65535) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(**port));
}

void health_pass_due(DesktopApi& api) { api.last_health_check.store(sys::kNever); }

void forget_auto_restarts(DesktopApi& api) {
  std::lock_guard lock(api.auto_restarts_mutex);
  api.auto_restarts.clear();
}

// Asks the page for the elevated relaunch, or, where there is none, says what the user can do.
Reply elevation_reply(DesktopApi& api, std::optional<std::string_view> purpose) {
  if (!api.offers_elevated_relaunch()) return std::unexpected(AppError::refused(std::string(kCaptureNeedsTunService)));
  json::Object reply{{"elevation_required", true}};
  if (purpose) reply.push_back("purpose", std::string(*purpose));
  return json::Value(std::move(reply));
}

Reply commit_for_action(DesktopApi& api, json::Value next, const std::string& message) {
  return api.dispatch().commit_from_action(std::move(next), message, false);
}

// Switches the running core from `old` to the candidate with the new route members.
Reply switch_live(DesktopApi& api, const json::Value& next, const std::string& message, bool guard) {
  core::Backend& backend = api.backend();
  json::Value old = start_request_or(api, settings_copy(api));
  if (json::truthy(old.get("system_guard_enabled")) != guard) return commit_for_action(api, next, message);
  json::Value candidate = old;
  put(candidate, "system_proxy_route", member_or_null(next, "system_proxy_route"));
  const json::Value* single = next.get("single_route");
  put(candidate, "single_route", single != nullptr ? *single : json::Value(false));
  if (guard) {
    const auto& ids = api.environment().catalog_category_ids;
    auto from_candidate = settings::normalize_routing(candidate, ids);
    if (!from_candidate) return std::unexpected(from_candidate.error());
    auto from_next = settings::normalize_routing(next, ids);
    if (!from_next) return std::unexpected(from_next.error());
    if (!(*from_candidate == *from_next)) return commit_for_action(api, next, message);
  }
  if (auto built = api.generate_core_config(candidate, false); !built) return std::unexpected(built.error());

  AppError failure = AppError::internal("");
  if (auto switched = backend.switch_exit(old, candidate, false); switched) {
    auto committed = api.commit_settings(next, true, true);
    if (committed) {
      backend.set_last_start_request(candidate);
      health_pass_due(api);
      api.set_status_message(message);
      return json::Value();
    }
    failure = committed.error();
  } else {
    failure = switched.error();
  }
  if (auto back = backend.switch_exit(candidate, old, true); !back) {
    return std::unexpected(AppError::refused(std::string(kSwitchBackFailed)));
  }
  return std::unexpected(failure);
}

// Smart routing with the stored members over its defaults, switched on.
json::Value enabled_smart_routing(const json::Value& document) {
  json::Value smart = smart_routing_with_defaults(document);
  put(smart, "enabled", true);
  return smart;
}

Reply core_start_step(DesktopApi& api, const json::Value& settings, const json::Value& payload) {
  core::Backend& backend = api.backend();
  if (backend.core_running()) return json::Value();
  if (json::truthy(settings.get("app_capture")) && !api.capture_rights().is_user_an_admin() &&
      api.capture_rights().tun_service_state() != "running") {
    return elevation_reply(api, std::nullopt);
  }
  if (auto started = backend.start(settings); !started) return std::unexpected(started.error());
  api.reset_route_health();
  health_pass_due(api);
  forget_auto_restarts(api);
  std::string message(kCoreStarted);
  if (payload.get("resume_proxy") != nullptr) {
    const auto& check = api.environment().verify_recovery;
    message = check ? check(settings) : verify_recovery(api, settings);
  }
  api.set_status_message(std::move(message));
  return json::Value();
}

std::expected<void, AppError> discard_value(const Reply& reply) {
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// The rule element as the record writer gives it back: its four members first, then the
// rest; anything that is not such a record stays as sent.
json::Value read_rule(const json::Value& rule) {
  static constexpr std::string_view kFields[] = {"kind", "value", "target", "category"};
  const json::Object* object = rule.if_object();
  if (object == nullptr) return rule;
  for (auto field : kFields) {
    const json::Value* member = object->find(field);
    if (member != nullptr && !member->is_string()) return rule;
  }
  json::Object out;
  for (auto field : kFields) {
    if (const json::Value* member = object->find(field)) out.push_back(std::string(field), *member);
  }
  for (const auto& member : *object) {
    if (!out.contains(member.key)) out.push_back(member.key, member.value);
  }
  return out;
}

}  // namespace

Reply stop_routes(DesktopApi& api) {
  api.reset_route_health();
  if (auto stopped = api.backend().stop(); !stopped) return std::unexpected(stopped.error());
  auto settings = api.current_settings();
  std::string_view message = kStoppedOpen;
  if (json::truthy(settings->get("system_guard_enabled"))) {
    std::lock_guard lock(api.last_guard_status_mutex);
    if (api.last_guard_status && json::truthy(api.last_guard_status->get("active"))) message = kStoppedGuarded;
  }
  api.set_status_message(std::string(message));
  return json::Value();
}

Reply switch_route(DesktopApi& api, const json::Value& payload) {
  auto current = api.current_settings();
  json::Value next = *current;
  json::Value name = member_or_null(payload, "name");
  if (find_route(next, name) == nullptr) return std::unexpected(AppError::refused(std::string(kNoSuchRoute)));
  put(next, "system_proxy_route", name);
  put(next, "single_route", true);
  if (next == *current) return json::Value();
  return switch_system_proxy_route(api, std::move(next), "当前链路已选择「" + display_text(name) + "」");
}

Reply switch_system_proxy_route(DesktopApi& api, json::Value next, std::string message) {
  core::Backend& backend = api.backend();
  bool guard = json::truthy(next.get("system_guard_enabled"));
  bool running = backend.core_running();
  if (guard && running) {
    auto session = backend.service_session();
    if (!session || !session->system_guard()) return commit_for_action(api, std::move(next), message);
  }
  if (running) return switch_live(api, next, message, guard);
  if (json::truthy(next.get("routes"))) {
    if (auto built = api.generate_core_config(next, false); !built) return std::unexpected(built.error());
  }
  if (auto committed = api.commit_settings(std::move(next), true, true); !committed) {
    return std::unexpected(committed.error());
  }
  api.set_status_message(std::move(message));
  return json::Value();
}

Reply set_system_proxy(DesktopApi& api, bool enabled, bool from_tray) {
  core::Backend& backend = api.backend();
  json::Value next = settings_copy(api);
  put(next, "system_proxy_enabled", enabled);
  json::Value old = start_request_or(api, next);
  bool was_running = backend.core_running();

  if (!enabled) {
    if (was_running && (from_tray || settings::tun_captures_all(next))) {
      if (auto restored = backend.restore_system_proxy(); !restored) return std::unexpected(restored.error());
      auto committed = api.commit_settings(next, true, true);
      if (committed) {
        put(old, "system_proxy_enabled", false);
        backend.set_last_start_request(std::move(old));
        api.set_status_message("系统代理已关闭。");
        return json::Value();
      }
      // Point Windows at the core again before reporting the failed commit.
      put(old, "system_proxy_enabled", true);
      auto port = target_port(old);
      if (!port) return std::unexpected(port.error());
      if (auto applied = backend.apply_system_proxy(*port); !applied) return std::unexpected(applied.error());
      return std::unexpected(committed.error());
    }
    if (auto stopped = stop_routes(api); !stopped) return stopped;
    if (auto committed = api.commit_settings(std::move(next), false, true); !committed) {
      return std::unexpected(committed.error());
    }
    api.set_status_message("系统代理已关闭，链路已停止。");
    return json::Value();
  }

  if (!has_routes(next)) return std::unexpected(AppError::refused(std::string(kCreateRouteFirst)));
  bool intact = false;
  if (was_running) {
    put(old, "system_proxy_enabled", true);
    auto pointing = backend.check_system_proxy();
    if (!pointing) return std::unexpected(pointing.error());
    intact = !pointing->empty();
    auto port = target_port(old);
    if (!port) return std::unexpected(port.error());
    if (auto applied = backend.apply_system_proxy(*port); !applied) return std::unexpected(applied.error());
  } else {
    settings::enable_smart_routing(next);
    bool guard = exactly_true(next.get("system_guard_enabled"));
    if (guard) {
      json::Value request = json::Object{{"enable_after_update", true}};
      if (auto prepared = discard_value(api.action_handlers().prepare_guard_service(api, request)); !prepared) {
        return std::unexpected(prepared.error());
      }
    }
    if (from_tray && !guard) {
      put(next, "app_capture", false);
      next.as_object().erase("tun_scope");
    }
    if (json::truthy(next.get("app_capture")) && !api.can_capture_apps()) {
      return elevation_reply(api, settings::tun_captures_all(next) ? std::optional<std::string_view>("tun_with_proxy")
                                                                   : std::nullopt);
    }
    if (auto started = backend.start(next); !started) return std::unexpected(started.error());
    old = next;
  }

  auto committed = api.commit_settings(next, true, true);
  if (committed) {
    backend.set_last_start_request(std::move(old));
    health_pass_due(api);
    forget_auto_restarts(api);
    api.set_status_message("系统代理已开启。");
    return json::Value();
  }
  // Take back what this call changed on the core side.
  std::expected<void, AppError> undone;
  if (!was_running) {
    undone = backend.stop();
  } else if (!intact) {
    undone = backend.restore_system_proxy();
  }
  if (!undone) return std::unexpected(undone.error());
  return std::unexpected(committed.error());
}

Reply enable_routing_with_proxy(DesktopApi& api) {
  json::Value next = settings_copy(api);
  if (!has_routes(next)) return std::unexpected(AppError::refused(std::string(kCreateRouteFirst)));
  put(next, "smart_routing", enabled_smart_routing(next));
  put(next, "system_proxy_enabled", true);
  return api.dispatch().commit_from_action(std::move(next), "分流和系统代理已开启。", true);
}

Reply start_routes(DesktopApi& api, const json::Value& payload) {
  auto current = api.current_settings();
  bool guard = exactly_true(current->get("system_guard_enabled"));
  if (exactly_true(payload.get("after_update"))) {
    if (!has_routes(*current)) return std::unexpected(AppError::refused(std::string(kCreateRouteFirst)));
    if (guard) {
      json::Value request = json::Object{{"enable_after_update", true}};
      if (auto prepared = discard_value(api.action_handlers().prepare_guard_service(api, request)); !prepared) {
        return std::unexpected(prepared.error());
      }
    }
    return enable_routing_with_proxy(api);
  }
  if (exactly_true(payload.get("autostart"))) {
    if (guard) {
      json::Value request = json::Object{{"enabled", true}};
      if (auto switched = discard_value(api.action_handlers().set_guard_switches(api, request)); !switched) {
        return std::unexpected(switched.error());
      }
    }
    return enable_routing_with_proxy(api);
  }
  const json::Value* resume_proxy = payload.get("resume_proxy");
  const json::Value* resume_capture = payload.get("resume_app_capture");
  if (resume_proxy != nullptr && resume_proxy->is_bool() && resume_capture != nullptr && resume_capture->is_bool()) {
    if (resume_capture->as_bool()) {
      return api.action_handlers().set_tray_mode(api, json::Object{{"mode", "tun"}, {"resume_proxy", *resume_proxy}});
    }
    // The copy only starts the core; the stored settings keep their values.
    json::Value resumed = *current;
    put(resumed, "system_proxy_enabled", *resume_proxy);
    put(resumed, "app_capture", false);
    put(resumed, "tun_scope", "all");
    return core_start_step(api, resumed, payload);
  }
  core::Backend& backend = api.backend();
  if (settings::tun_captures_all(*current)) return core_start_step(api, *current, payload);
  if (!backend.core_running()) return set_system_proxy(api, true, false);
  if (backend.app_binding_active()) return core_start_step(api, *current, payload);
  auto pointing = backend.check_system_proxy();
  if (pointing && !pointing->empty()) return core_start_step(api, *current, payload);
  return set_system_proxy(api, true, false);
}

Reply save_routing(DesktopApi& api, const json::Value& payload) {
  auto current = api.current_settings();
  json::Value next = *current;
  json::Value rules = payload.get("rules") != nullptr ? *payload.get("rules") : json::Value(json::Array{});
  if (!rules.is_array() || rules.as_array().size() > 200) {
    return std::unexpected(AppError::refused(std::string(kTooManyRules)));
  }
  json::Value stored_smart = smart_routing_with_defaults(next);
  const json::Value* stored_rules = stored_smart.get("rules");
  for (auto& rule : rules.as_array()) {
    const json::Value* ref = rule.get("builtin_ref");
    if (ref == nullptr || !ref->is_string()) continue;
    const json::Value* match = nullptr;
    if (stored_rules != nullptr && stored_rules->is_array()) {
      for (const auto& stored : stored_rules->as_array()) {
        if (builtin_ref(stored) == ref->as_string()) {
          match = &stored;
          break;
        }
      }
    }
    if (match == nullptr) return std::unexpected(AppError::refused(std::string(kRulesChanged)));
    rule = *match;
  }
  auto port = settings::parse_port(payload.get("port") != nullptr ? *payload.get("port") : json::Value(7900));
  if (!port) return std::unexpected(port.error());
  json::Array read_rules;
  for (const auto& rule : rules.as_array()) read_rules.push_back(read_rule(rule));

  json::Object smart{{"enabled", true}, {"port", json::Value(*port)}, {"default", ""}, {"rules", std::move(read_rules)}};
  json::Value checked_smart;
  if (const json::Value* categories = payload.get("categories")) {
    json::Value read = *categories;
    json::Value all_on = *categories;
    auto field = read_categories_field(*categories);
    if (const auto* elements = field.get()) {
      json::Array list;
      json::Array on;
      for (const auto& element : *elements) {
        const settings::Category* category = element.get();
        if (category == nullptr) return std::unexpected(invalid_category_error());
        json::Value written(settings::write_record(*category));
        json::Value enabled = written;
        enabled.as_object().set("enabled", true);
        list.push_back(std::move(written));
        on.push_back(std::move(enabled));
      }
      read = std::move(list);
      all_on = std::move(on);
    }
    checked_smart = smart;
    checked_smart.as_object().push_back("categories", std::move(all_on));
    smart.push_back("categories", std::move(read));
  } else {
    checked_smart = smart;
  }

  // Rules of switched-off categories are proven too.
  if (json::truthy(next.get("routes"))) {
    json::Value proof = next;
    put(proof, "smart_routing", checked_smart);
    if (auto built = api.generate_core_config(proof, false); !built) return std::unexpected(built.error());
  } else if (auto checked = check_smart_rules(api.config_calls(), checked_smart); !checked) {
    return std::unexpected(checked.error());
  }
  put(next, "smart_routing", json::Value(std::move(smart)));
  if (member_or_null(next, "smart_routing") == member_or_null(*current, "smart_routing")) return json::Value();
  return api.dispatch().commit_from_action(std::move(next), "分流规则已保存", false);
}

Reply system_proxy_route(DesktopApi& api, const json::Value& payload) {
  json::Value next = settings_copy(api);
  if (json::truthy(next.get("single_route"))) return switch_route(api, payload);
  json::Value name = member_or_null(payload, "name");
  if (find_route(next, name) == nullptr) return std::unexpected(AppError::refused(std::string(kNoSuchRoute)));
  put(next, "system_proxy_route", name);
  return switch_system_proxy_route(api, std::move(next), "系统代理链路已更新");
}

Reply system_proxy_action(DesktopApi& api, const json::Value& payload) {
  return set_system_proxy(api, json::truthy(payload.get("enabled")), false);
}

Reply set_proxy_access(DesktopApi& api, const json::Value& payload) {
  bool allowed = json::truthy(payload.get("enabled"));
  json::Value next = settings_copy(api);
  put(next, "proxy_controller_access", allowed);
  if (auto committed = api.commit_settings(std::move(next), false, true); !committed) {
    return std::unexpected(committed.error());
  }
  if (!allowed) {
    // Everything read or derived under the consent goes with it, in one step for the export
    // that reads the three together.
    std::lock_guard state(api.app_state_lock);
    ++api.proxy_access_withdrawals;
    {
      std::lock_guard lock(api.network_trace_cache_mutex);
      api.network_trace_cache.reset();
    }
    {
      std::lock_guard lock(api.proxy_config_mutex);
      api.proxy_config.reset();
    }
    std::lock_guard lock(api.route_probe_results_mutex);
    api.route_probe_results = json::Value();
  }
  return json::Value();
}

}  // namespace tarvel::api
