#include "desktop/api/checks/exit_checks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/sync/named_thread.h"
#include "common/text/ip_address.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/check_helpers.h"
#include "desktop/api/state/replies.h"
#include "desktop/api/checks/route_health.h"
#include "desktop/clients/check_progress.h"
#include "desktop/clients/check_route.h"
#include "desktop/settings/exception_events.h"
#include "desktop/settings/route_lookup.h"

namespace tarvel::api {

using settings::AppError;

namespace {

using Result = std::expected<json::Value, AppError>;

constexpr std::string_view kRouteChanged = "链路已切换或停止";
constexpr std::string_view kBadIp = "invalid IP address syntax";
constexpr std::string_view kThreadFailed = "检测线程异常退出。";
constexpr std::array<std::string_view, 3> kClients = {"claude", "chatgpt", "antigravity"};

std::unexpected<AppError> refused(std::string_view text) { return std::unexpected(AppError::refused(std::string(text))); }
std::unexpected<AppError> unavailable() { return std::unexpected(AppError::internal(std::string(kInternalError))); }

// A whole address without a zone.
std::optional<text::IpAddress> exit_address(std::string_view text) {
  auto address = text::parse_ip_address(text);
  if (!address || !address->zone.empty()) return std::nullopt;
  return address;
}

void record_mismatch() { settings::record_exception("check.ip111", "exit_mismatch"); }

constexpr std::string_view kExitAddressesInvalid = "链路出口格式无效。";
constexpr std::size_t kExitWorkers = 4;

}  // namespace

json::Value client_thread_failed_report() {
  return json::Object{{"status", "error"},
                      {"error", std::string(kThreadFailed)},
                      {"detail", std::string(kThreadFailed)},
                      {"repairs", json::Array{}}};
}

Result check_exit_mismatch(DesktopApi& api, const json::Value& payload) {
  std::uint64_t generation = api.route_generation.load();
  if (!health_check_precondition(api)) return refused(kEnableSystemProxyFirst);
  auto target = clients::resolve_check_route(*api.current_settings(), api.backend().core_running(), payload);
  if (!target) return std::unexpected(target.error());
  const json::Value* source = payload.get("source");
  std::string source_text = source != nullptr && source->is_string() ? source->as_string() : std::string();
  const auto& lookup = api.environment().lookup_split_exits;
  if (!lookup) return unavailable();
  auto valid = [&api, generation] {
    std::lock_guard state(api.app_state_lock);
    return health_check_valid(api, generation);
  };
  auto found = lookup(*target, source_text, valid, true);
  if (!found) return std::unexpected(found.error());
  json::Value answer = found->is_object() ? std::move(*found) : json::Value(json::Object{});

  std::lock_guard state(api.app_state_lock);
  if (!health_check_valid(api, generation)) return refused(kRouteChanged);
  const json::Value* ip = answer.get("ip");
  auto measured = exit_address(ip != nullptr && ip->is_string() ? std::string_view(ip->as_string()) : std::string_view());
  if (!measured) return refused(kBadIp);
  std::optional<text::IpAddress> expected;
  if (!target->expected.empty()) {
    expected = exit_address(target->expected);
    if (!expected) return refused(kBadIp);
  }
  if (expected && expected->v6 != measured->v6) {
    record_mismatch();
    answer.as_object().set("different_from", target->expected);
    answer.as_object().set("unverified_family", measured->v6 ? "IPv6" : "IPv4");
    return ok_reply(std::move(answer));
  }
  {
    std::lock_guard lock(api.pending_exit_record_mutex);
    api.pending_exit_record = PendingExitRecord{target->name, target->expected, answer, generation};
  }
  if (expected && expected->bytes != measured->bytes) {
    record_mismatch();
    answer.as_object().set("different_from", target->expected);
  }
  return ok_reply(std::move(answer));
}

Result run_all_checks(DesktopApi& api, const json::Value& payload) {
  auto target = clients::resolve_check_route(*api.current_settings(), api.backend().core_running(), payload);
  if (!target) return std::unexpected(target.error());
  std::uint64_t generation = api.route_generation.load();
  const json::Value* include = payload.get("include_clients");
  bool with_clients = include == nullptr || include->truthy();
  const auto& environment = api.environment();
  if (!environment.run_inline_route_checks) return unavailable();
  auto report = environment.run_inline_route_checks(api, payload, *target, generation, true);
  if (!report) return report;
  if (!with_clients) return report;
  if (!environment.run_client_environment_check) return unavailable();

  std::expected<json::Value, std::string> discovery =
      environment.discover_desktop_clients ? environment.discover_desktop_clients()
                                           : std::unexpected(std::string(kInternalError));
  clients::ClientCheckContext context;
  context.route = *target;
  context.observations = *report;
  context.discovery = discovery;
  context.generation = generation;
  std::shared_ptr<EventEmitter> page = api.event_emitter();
  std::array<std::optional<Result>, kClients.size()> results;
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < kClients.size(); ++i) {
      // A client whose check faults, or whose thread never starts, has no result.
      auto thread = sync::spawn_named("tarvel-client-check", [&, i] {
        json::Value client_payload = payload.is_object() ? payload : json::Value(json::Object{});
        client_payload.as_object().set("client", kClients[i]);
        client_payload.as_object().set("launch", false);
        // The entry sends a finished report to the page itself.
        if (sync::run_guarded("tarvel-client-check", [&] {
              results[i] = environment.run_client_environment_check(api, client_payload, context);
            })) {
          results[i].reset();
        }
      });
      if (thread) threads.push_back(std::move(*thread));
    }
  }
  json::Object reports;
  std::optional<AppError> failure;
  for (std::size_t i = 0; i < kClients.size(); ++i) {
    if (!results[i]) {
      json::Value substitute = client_thread_failed_report();
      clients::emit_check_progress(page.get(), payload, json::Object{{"client", kClients[i]}, {"result", substitute}});
      reports.push_back(std::string(kClients[i]), std::move(substitute));
    } else if (!*results[i]) {
      if (!failure) failure = results[i]->error();
    } else {
      reports.push_back(std::string(kClients[i]), std::move(**results[i]));
    }
  }
  if (failure) return std::unexpected(*failure);
  json::Value combined = report->is_object() ? std::move(*report) : json::Value(json::Object{});
  combined.as_object().set("clients", std::move(reports));
  return combined;
}

ActionHandlers::Result ActionHandlers::check_exit_mismatch(DesktopApi& api, const json::Value& payload) {
  return api::check_exit_mismatch(api, payload);
}

ActionHandlers::Result ActionHandlers::run_all_checks(DesktopApi& api, const json::Value& payload) {
  return api::run_all_checks(api, payload);
}

std::expected<json::Value, AppError> route_exit_details(DesktopApi& api, const json::Value& payload) {
  const json::Value* addresses = payload.get("addresses");
  if (addresses != nullptr && !addresses->is_object() && addresses->truthy()) return refused(kExitAddressesInvalid);
  auto settings = api.current_settings();
  json::Object value;
  if (!api.backend().core_running() || addresses == nullptr || !addresses->is_object()) return ok_reply(value);
  const json::Value* routes = settings->get("routes");
  auto targets = next_exit_detail_route(routes != nullptr ? *routes : json::Value(),
                                        settings::capture_route_names(*settings), *addresses);
  if (targets.empty()) return ok_reply(value);
  if (!api.environment().lookup_ip_location) return std::unexpected(AppError::internal(std::string(kInternalError)));

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    if (sync::run_guarded("tarvel-exit-location", [&] { exit_location_worker(api, targets, next); })) failed.store(true);
  };
  {
    std::vector<std::jthread> workers;
    std::size_t count = std::min<std::size_t>(targets.size(), kExitWorkers);
    for (std::size_t i = 0; i < count; ++i) {
      auto thread = sync::spawn_named("tarvel-exit-location", worker);
      if (!thread) {
        failed.store(true);
        break;
      }
      workers.push_back(std::move(*thread));
    }
  }
  if (failed.load()) return std::unexpected(AppError::internal(std::string(kInternalError)));
  for (auto& target : targets) value.set(target.route, target.result ? std::move(*target.result) : json::Value());
  return ok_reply(value);
}

}  // namespace tarvel::api
