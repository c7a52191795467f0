// The one action that switches the system guard, alone or with TUN capture: it keeps the
// settings, the service's guard and the running core in step, taking the least disruptive
// way the service supports, and undoes its own steps when a later one fails.
#include <fmt/format.h>

#include "desktop/api/state/action_handlers.h"
#include "desktop/api/system/api_system.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/routes/route_actions.h"
#include "desktop/core/core_process.h"
#include "desktop/settings/capture_switch.h"
#include "desktop/settings/guard_policy.h"
#include "desktop/settings/system_proxy_port.h"

namespace tarvel::api {

using settings::AppError;
using Result = ActionHandlers::Result;

namespace {

constexpr std::string_view kChooseGuard = "请选择是否开启自动熔断。";
constexpr std::string_view kTunClosed = "TUN 已关闭。";
constexpr std::string_view kLegacyServiceError = "module 'winutil' has no attribute 'CREATE_NO_WINDOW'";
#ifdef _WIN32
constexpr std::string_view kLegacyServiceReopen = "旧版 Windows 服务无法启动自动熔断，请重新开启顶栏的「TUN」。";
#else
constexpr std::string_view kLegacyServiceReopen = "旧版 Tarvel TUN 服务无法启动自动熔断，请重新开启顶栏的「TUN」。";
#endif

bool is_true(const json::Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

std::string text_of(const json::Value* value) {
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// The guard members the switch writes, in the order it writes them.
void write_guard_members(json::Value& settings, bool on) {
  if (!settings.is_object()) settings = json::Object{};
  settings.as_object().erase("claude_monitor_enabled");
  settings.as_object().set("system_guard_enabled", on);
  settings.as_object().set("exit_guard_enabled", on);
}

// The policy the report says the service holds; none for null or absent.
std::optional<json::Value> report_rules(const json::Value& report) {
  const json::Value* rules = report.get("rules");
  if (rules == nullptr || rules->is_null()) return std::nullopt;
  return *rules;
}

std::expected<json::Value, AppError> send_policy(DesktopApi& api, const std::optional<json::Value>& policy) {
  const auto& link = api.environment().guard_link;
  if (!link) return std::unexpected(AppError::refused("未知操作"));
  return settings::send_guard_set(policy ? *policy : json::Value(), *link);
}

// Points the system proxy at the settings' target port, when they name one.
std::expected<void, AppError> apply_target_proxy(core::Backend& engine, const json::Value& settings) {
  auto port = settings::system_proxy_target_port(settings);
  if (!port) return std::unexpected(port.error());
  std::optional<std::uint16_t> target;
  if (*port) target = static_cast<std::uint16_t>(**port);
  return engine.apply_system_proxy(target);
}

json::Value fresh_report(DesktopApi& api) {
  const auto& slot = api.environment().guard_status_report;
  json::Value report = slot ? slot(api) : guard_status_report(api);
  api.notify_changed();
  return report;
}

struct Switch {
  explicit Switch(DesktopApi& owner) : api(owner) {}
  DesktopApi& api;
  bool on = false;
  bool tun = false;
  json::Value report;
  std::optional<json::Value> policy;
  bool ran = false;
  json::Value next;
  json::Value previous;
  json::Value running;

  Result service_switch(const std::shared_ptr<core::ServiceCoreSession>& session);
  Result restart();
  Result restart_failed(AppError error, bool stopped, bool sent);
};

Result Switch::service_switch(const std::shared_ptr<core::ServiceCoreSession>& session) {
  core::Backend& engine = api.backend();
  if (!on && json::truthy(running.get("app_capture")) && session && session->system_guard()) {
    auto ready = check_capture_prerequisites(api.capture_rights(), settings::tun_captures_all(running), true);
    if (!ready) return std::unexpected(ready.error());
  }
  auto config = api.generate_core_config(running, false);
  if (!config) return std::unexpected(config.error());
  auto reply = switch_service_guard(api, session, running, policy);
  if (!reply) return std::unexpected(reply.error());
  bool active = json::truthy(reply->get("active"));
  store_guard_status(api, *reply);
  auto committed = apply_guard_and_commit(api, on, active, next, running, *config);
  if (committed) {
    engine.set_last_start_request(running);
    return json::Value();
  }
  auto back = switch_service_guard(api, session, previous, report_rules(report));
  if (!back) return std::unexpected(back.error());
  store_guard_status(api, *back);
  auto old_config = api.generate_core_config(previous, false);
  if (!old_config) return std::unexpected(old_config.error());
  if (auto restored = engine.apply_route_runtime(previous, *old_config); !restored) {
    return std::unexpected(restored.error());
  }
  return std::unexpected(committed.error());
}

Result Switch::restart() {
  core::Backend& engine = api.backend();
  bool stopped = false;
  bool sent = false;
  if (ran && (tun || engine.app_binding_active())) {
    if (auto done = engine.stop_keep_proxy(); !done) return restart_failed(done.error(), stopped, sent);
    stopped = true;
  }
  auto reply = send_policy(api, policy);
  if (!reply) return restart_failed(reply.error(), stopped, sent);
  sent = true;
  bool active = json::truthy(reply->get("active"));
  store_guard_status(api, *reply);
  if (on && !active) return restart_failed(AppError::refused(std::string(kGuardAdapterNotReady)), stopped, sent);
  if (ran) {
    if (!stopped) {
      if (auto done = engine.stop_keep_proxy(); !done) return restart_failed(done.error(), stopped, sent);
      stopped = true;
    }
    if (auto started = engine.start_keep_proxy(running); !started) return restart_failed(started.error(), stopped, sent);
    if (tun && is_true(running.get("system_proxy_enabled"))) {
      if (auto proxied = apply_target_proxy(engine, running); !proxied) {
        return restart_failed(proxied.error(), stopped, sent);
      }
    }
  } else if (on && tun) {
    stopped = true;
    if (auto started = engine.start_keep_proxy(running); !started) return restart_failed(started.error(), stopped, sent);
  }
  if (auto committed = api.commit_settings(next, tun, true); !committed) {
    return restart_failed(committed.error(), stopped, sent);
  }
  return json::Value();
}

Result Switch::restart_failed(AppError error, bool stopped, bool sent) {
  core::Backend& engine = api.backend();
  std::optional<AppError> stop_failure;
  if (stopped && engine.core_running()) {
    if (auto done = engine.stop_keep_proxy(); !done) stop_failure = done.error();
  }
  // A policy already sent goes back even when the core cannot be stopped, so that the
  // service does not keep a guard the settings do not have.
  std::optional<AppError> rollback_failure;
  if (sent) {
    auto back = send_policy(api, report_rules(report));
    if (back) {
      store_guard_status(api, *back);
    } else {
      rollback_failure = back.error();
    }
  }
  if (stop_failure) return std::unexpected(*stop_failure);
  if (stopped && ran) {
    if (auto started = engine.start_keep_proxy(previous); !started) {
      if (auto restored = engine.restore_system_proxy(); !restored) return std::unexpected(restored.error());
      return std::unexpected(AppError::refused(
          fmt::format("切换自动熔断失败：{}。原链路恢复失败：{}", error.message, started.error().message)));
    }
  }
  if (rollback_failure) return std::unexpected(*rollback_failure);
  if (tun && ran && is_true(previous.get("system_proxy_enabled"))) {
    if (auto proxied = apply_target_proxy(engine, previous); !proxied) return std::unexpected(proxied.error());
  }
  if (error.message.find(kLegacyServiceError) != std::string::npos) {
    api.legacy_guard_service.store(true);
    return std::unexpected(AppError::refused(std::string(kLegacyServiceReopen)));
  }
  return std::unexpected(std::move(error));
}

}  // namespace

Result set_guard_switches(DesktopApi& api, const json::Value& payload) {
  const json::Value* enabled = payload.is_object() ? payload.get("enabled") : nullptr;
  if (enabled == nullptr) return std::unexpected(AppError::refused(std::string(kChooseGuard)));
  Switch sw(api);
  sw.on = json::truthy(enabled);
  sw.tun = is_true(payload.get("tun"));

  sw.report = fresh_report(api);
  const std::string action = text_of(sw.report.get("service_action"));
  std::shared_ptr<const json::Value> current = api.current_settings();
  if (sw.tun && !sw.on && action == "install" && !is_true(current->get("system_guard_enabled"))) {
    json::Value edited = current->is_object() ? *current : json::Value(json::Object{});
    settings::apply_capture_switch(edited, false);
    return api.dispatch().commit_from_action(std::move(edited), kTunClosed, false);
  }
  if (json::truthy(sw.report.get("unavailable")) || (sw.on && (action == "upgrade" || action == "repair"))) {
    return std::unexpected(AppError::refused(text_of(sw.report.get("error"))));
  }

  core::Backend& engine = api.backend();
  sw.next = *current;
  write_guard_members(sw.next, sw.on);
  if (sw.tun) {
    settings::apply_capture_switch(sw.next, sw.on);
    if (sw.on) {
      const json::Value* routes = sw.next.get("routes");
      if (routes == nullptr || !routes->is_array() || routes->as_array().empty()) {
        return std::unexpected(AppError::refused(std::string(kCreateRouteFirst)));
      }
      if (auto config = api.generate_core_config(sw.next, false); !config) return std::unexpected(config.error());
    }
    if (!engine.core_running()) sw.next.as_object().set("system_proxy_enabled", false);
  }
  if (sw.on) {
    auto policy = settings::normalize_routing(sw.next, api.environment().catalog_category_ids);
    if (!policy) return std::unexpected(policy.error());
    sw.policy = std::move(*policy);
  }

  sw.ran = engine.core_running();
  std::shared_ptr<core::ServiceCoreSession> session = engine.service_session();
  const bool service_switches = is_true(sw.report.get("guard_switch"));
  const bool guard_moves = sw.ran && service_switches &&
                           ((session && session->system_guard() != sw.on) || (!session && sw.on));
  if (!guard_moves && !sw.tun) {
    const json::Value* installed = sw.report.get("installed");
    const json::Value* rules = sw.report.get("rules");
    const json::Value held = rules != nullptr ? *rules : json::Value();
    const bool same = installed != nullptr && installed->is_bool() && installed->as_bool() == sw.on &&
                      held == (sw.policy ? *sw.policy : json::Value()) &&
                      (!sw.on || json::truthy(sw.report.get("active"))) &&
                      json::truthy(current->get("system_guard_enabled")) == sw.on;
    if (same) return set_exit_guard(api, sw.on);
  }

  std::optional<json::Value> last = engine.last_start_request();
  sw.previous = last ? std::move(*last) : *current;
  if (!sw.previous.is_object()) sw.previous = json::Object{};
  if (sw.ran) {
    auto endpoint = engine.check_system_proxy();
    if (!endpoint) return std::unexpected(endpoint.error());
    sw.previous.as_object().set("system_proxy_enabled", !endpoint->empty());
    sw.next.as_object().set("system_proxy_enabled", !endpoint->empty());
  }
  sw.running = sw.tun ? sw.next : sw.previous;
  write_guard_members(sw.running, sw.on);

  if (!sw.tun && sw.ran && service_switches && (session || !sw.on)) return sw.service_switch(session);
  return sw.restart();
}

Result ActionHandlers::set_guard_switches(DesktopApi& api, const json::Value& payload) {
  return api::set_guard_switches(api, payload);
}

}  // namespace tarvel::api
