#include "desktop/checks/route_check.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "common/sync/named_thread.h"
#include "common/sys/socket.h"
#include "desktop/checks/exit/exit_detection.h"
#include "desktop/checks/exit_verdict.h"
#include "desktop/checks/listen_core.h"
#include "desktop/checks/transport/check_transport.h"
#include "desktop/checks/transport/route_port_probes.h"
#include "desktop/core/config_request.h"
#include "desktop/settings/parse_port.h"
#include "desktop/settings/route_chains.h"
#include "desktop/settings/route_lookup.h"

namespace tarvel::checks {

using settings::AppError;

namespace {

constexpr std::string_view kRouteCheckFailed = "链路检测失败，请检查节点和内核后重试。";
constexpr std::string_view kUnreachable = "代理链或探测站点不可达；请检查上游节点和静态出口。";
constexpr std::string_view kDelayOk = "Mihomo 延迟检测成功";
constexpr std::string_view kNothingAnswered = "测速站和出口检测站均未返回结果";
constexpr std::string_view kExitUnverified = "代理链可达，但公网 IP 检测服务未返回结果；出口尚未核验。";
constexpr double kBudget = 5.0;
constexpr auto kGuardFreshness = std::chrono::seconds(15);

json::Value now_seconds() {
  double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!std::isfinite(seconds)) return json::Value();
  return json::Value(seconds < 0 ? 0.0 : seconds);
}

json::Object check_document(const std::string& expected) {
  return json::Object{{"checked_at", now_seconds()}, {"connection", "unknown"}, {"exit", "unknown"}, {"ip", nullptr},
                      {"latency", nullptr},          {"detail", nullptr},       {"expected", expected}};
}

json::Value failure_document() {
  return json::Object{{"checked_at", now_seconds()}, {"connection", "failed"}, {"exit", "unknown"},
                      {"ip", nullptr},               {"latency", nullptr},     {"detail", std::string(kRouteCheckFailed)}};
}

std::expected<std::uint16_t, AppError> route_port(const json::Value& route) {
  auto port = settings::parse_port(route.is_object() ? route.get("port") : nullptr);
  if (!port) return std::unexpected(port.error());
  return *port;
}

void set_delay(json::Object& document, const std::optional<std::uint64_t>& delay) {
  if (delay) {
    document.set("latency", json::Value(*delay));
    document.set("connection", "ok");
    document.set("detail", std::string(kDelayOk));
  } else {
    document.set("latency", nullptr);
    document.set("connection", "failed");
    document.set("detail", std::string(kNothingAnswered));
  }
}

// The verdict step once the delay and the exit lookup are in.
std::expected<json::Value, AppError> judged(json::Object document, const ExitDetection& exit,
                                            const std::string& expected) {
  if (!exit) return std::unexpected(AppError::refused(exit.error()));
  if (!*exit) {
    if (const json::Value* connection = document.find("connection"); connection && *connection == json::Value("ok")) {
      document.set("detail", std::string(kExitUnverified));
    }
    return json::Value(std::move(document));
  }
  auto verdict = judge_expected_exit(**exit, expected);
  if (!verdict) return std::unexpected(verdict.error());
  for (const auto& member : verdict->as_object().members()) document.set(member.key, member.value);
  return json::Value(std::move(document));
}

std::expected<json::Value, AppError> check_unserved_route(NodeTestEnv& env, const HealthPass& pass,
                                                          const json::Value& route, const std::string& expected) {
  auto port = sys::free_loopback_port();
  if (!port) return std::unexpected(AppError::io(sys::system_error_of(port.error())));
  json::Object copy = route.is_object() ? route.as_object() : json::Object();
  copy.set("port", json::Value(static_cast<std::uint64_t>(*port)));
  const json::Value* nodes = pass.settings ? pass.settings->get("nodes") : nullptr;
  json::Value settings =
      json::Object{{"nodes", nodes != nullptr ? *nodes : json::Value()}, {"routes", json::Array{json::Value(std::move(copy))}}};
  auto config = core::generate_core_config(settings, true);
  if (!config) return std::unexpected(config.error());
  return env.run_listen_check(std::move(*config), *port, expected, true);
}

// The running core's route, whose exit the guard may have seen moments ago.
std::expected<json::Value, AppError> check_served_route(NodeTestEnv& env, const HealthPass& pass, std::size_t index,
                                                        const json::Value& route, const std::string& name,
                                                        const std::string& expected) {
  std::optional<DelayTarget> target;
  if (pass.endpoint) target = DelayTarget{*pass.endpoint, settings::route_endpoint_name(route, index)};
  auto fresh = pass.batch.find({pass.generation, name});
  bool manual = fresh != pass.batch.end() && fresh->second;
  std::shared_ptr<core::ExitMonitorState> guard = manual || !pass.exit_monitor ? nullptr : pass.exit_monitor();
  if (!target || !guard) return env.check_route_exit(route, expected, kBudget, target);
  auto port = route_port(route);
  if (!port) return std::unexpected(port.error());
  if (!cached_guard_exit(*guard, name, expected, *port)) return env.check_route_exit(route, expected, kBudget, target);

  json::Object document = check_document(expected);
  std::optional<std::uint64_t> delay = env.proxy_delay(*target);
  ExitDetection exit;
  if (auto cached = cached_guard_exit(*guard, name, expected, *port)) {
    document.set("checked_at", json::Value(cached->checked_at));
    exit = std::optional<json::Value>(json::Value(json::Object{{"ip", cached->ip}}));
  } else {
    exit = detect_route_exit_ip(
        [&env](std::uint16_t p, const std::string& host, double timeout) { return env.public_ip_via_port(p, host, timeout); },
        [&env](std::uint16_t p, const std::string& side) { return env.loopback_split_exit(p, side); }, *port, expected);
    if (!exit) return std::unexpected(AppError::refused(exit.error()));
  }
  set_delay(document, delay);
  return judged(std::move(document), exit, expected);
}

class RouteListenerChecks final : public core::ListenerChecks {
 public:
  std::expected<std::unique_ptr<core::ListenCore>, AppError> start_listen_core(const json::Value& config,
                                                                              std::uint16_t port) override {
    auto guard = checks::start_listen_core(config, port);
    if (!guard) return std::unexpected(guard.error());
    return std::unique_ptr<core::ListenCore>(std::move(*guard));
  }
  std::expected<json::Value, AppError> check_route_exit(const json::Value&, const json::Value& route,
                                                        const json::Value& args, double seconds,
                                                        const std::optional<core::ListenerController>& controller) override {
    return checks::check_route_exit(route, args.is_string() ? args.as_string() : std::string(), seconds, controller);
  }
};

}  // namespace

std::expected<json::Value, AppError> check_route_exit(const json::Value& route, const std::string& expected,
                                                      double budget, const std::optional<DelayTarget>& target) {
  json::Object document = check_document(expected);
  auto port = route_port(route);
  if (!port) return std::unexpected(port.error());
  if (!target) {
    auto start = std::chrono::steady_clock::now();
    auto status = probe_generate_204(*port, budget);
    if (status) {
      document.set("connection", "ok");
      document.set("latency", json::Value(elapsed_ms_of(std::chrono::steady_clock::now() - start)));
      document.set("detail", fmt::format("HTTPS 探测站点响应 HTTP {}", *status));
    } else {
      document.set("connection", "failed");
      document.set("detail", std::string(kUnreachable));
    }
    return judged(std::move(document), detect_node_exit_ip(*port, expected, false), expected);
  }
  std::optional<std::uint64_t> delay;
  {
    // A faulted measurement, or one without a thread, leaves the delay unknown.
    auto delay_thread = sync::spawn_named(
        "tarvel-route-delay", [&] { delay = route_delay_with_fallback(target->endpoint, target->proxy); });
    ExitDetection exit = detect_node_exit_ip(*port, expected, true);
    if (delay_thread) delay_thread->join();
    set_delay(document, delay);
    return judged(std::move(document), exit, expected);
  }
}

std::optional<GuardExit> cached_guard_exit(core::ExitMonitorState& guard, const std::string& name,
                                           const std::string& expected, std::uint16_t port) {
  if (guard.stop.is_stopped()) return std::nullopt;
  bool guarded = false;
  for (const core::ExitTarget& target : guard.targets) {
    if (target.name == name && target.expected == expected && target.port == port) guarded = true;
  }
  if (!guarded) return std::nullopt;
  core::MonotonicTime now = guard.clock->now();
  std::lock_guard lock(guard.observations_mutex);
  auto found = guard.observations.find(name);
  if (found == guard.observations.end() || !found->second.exit) return std::nullopt;
  if (now - found->second.at > kGuardFreshness) return std::nullopt;
  return GuardExit{*found->second.exit, found->second.checked_at};
}

void check_route(const HealthPass& pass, std::size_t index, const json::Value& route) {
  if (pass.valid && !pass.valid()) return;
  const json::Value* named = route.is_object() ? route.get("name") : nullptr;
  std::string name = named != nullptr && named->is_string() ? named->as_string() : std::string();
  const json::Value* mode = route.is_object() ? route.get("mode") : nullptr;
  bool vpn = mode != nullptr && *mode == json::Value("前置+VPN");
  std::string expected = vpn || !pass.settings ? std::string() : settings::route_expected_exit(*pass.settings, route);

  std::shared_ptr<NodeTestEnv> env = node_test_env();
  auto result = pass.in_use.contains(name) ? check_served_route(*env, pass, index, route, name, expected)
                                           : check_unserved_route(*env, pass, route, expected);
  json::Value document = result ? std::move(*result) : failure_document();
  if (pass.store) pass.store(name, document);
}

core::ListenerChecks& route_listener_checks() {
  static RouteListenerChecks* checks = new RouteListenerChecks;
  return *checks;
}

void install_route_listener_checks() {
  // A shared handle over the never-destroyed object above.
  core::install_listener_checks(std::shared_ptr<core::ListenerChecks>(&route_listener_checks(), [](core::ListenerChecks*) {}));
}

}  // namespace tarvel::checks
