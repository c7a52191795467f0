/*
 * Derives snapshot members from the api's state and the start request, and gives null or just the
 * stored part once that state no longer fits the running flag or the route generation passed in.
 * State shared with other threads is read under its own mutex, often into a copy so that the lock
 * stays short. `poll_traffic` and `executable_change` also write: the first steers the sampler's
 * shared state and may start its thread, the second keeps its last reading. Ages are taken on
 * `api.clock()`, except that of an exit answer, which is taken on `api.wall_clock()`.
 */
#include "desktop/api/snapshot/snapshot_members.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "common/log/log.h"
#include "common/sync/named_thread.h"
#include "desktop/api/state/build_stamp.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/checks/exit_verdict.h"
#include "desktop/settings/route_endpoint.h"
#include "desktop/settings/route_lookup.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kDesktopLog = "tarvel.desktop";
constexpr double kExitFoldSeconds = 60.0;
constexpr double kSamplerRetrySeconds = 1.0;
constexpr double kTrafficFreshSeconds = 4.0;
constexpr double kClaudeReportStaleSeconds = 20.0;
constexpr double kStampRereadSeconds = 5.0;
constexpr std::uint16_t kDefaultSmartPort = 7900;

// JSON has no NaN or infinity, so such a reading goes out as null.
json::Value finite_or_null(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(); }

// Never negative: an instant ahead of `now`, or a NaN one, counts as 0 s.
double since(double now, double instant) { return now > instant ? now - instant : 0.0; }

// A member's `checked_at` as a number; 0 when it is missing or not a number.
double checked_at_of(const json::Value& value) { return number_value(value.get("checked_at")).value_or(0); }

}  // namespace

// `enabled` is judged by truthiness, so 1 counts as on. The default port stands in only for a
// missing key; a stored null stays null.
json::Value smart_routing_entry(const std::optional<json::Value>& start_request, bool running) {
  if (!running || !start_request) return json::Value();
  const json::Value* smart = start_request->get("smart_routing");
  if (smart == nullptr || !smart->is_object() || !json::truthy(smart->get("enabled"))) return json::Value();
  const json::Value* port = smart->get("port");
  return port != nullptr ? *port : json::Value(kDefaultSmartPort);
}

// Folds into a copy of the table, so the result shows in the reply and `api.route_health` keeps
// its entries. Each refusal returns that copy unfolded.
json::Value snapshot_health(DesktopApi& api, bool running, std::uint64_t generation) {
  json::Object health;
  {
    std::lock_guard lock(api.route_health_mutex);
    health = api.route_health;
  }
  // Held to the end because `record` refers to the guarded value itself; the table's lock is
  // already released by then.
  std::lock_guard record_lock(api.pending_exit_record_mutex);
  const auto& record = api.pending_exit_record;
  if (!record || !running) return health;
  const json::Value* stored = health.find(record->route);
  json::Value entry = stored != nullptr ? *stored : json::Value(json::Object{});
  double answer_at = record->answer.is_object() ? checked_at_of(record->answer) : 0;
  double entry_at = entry.is_object() ? checked_at_of(entry) : 0;
  double wall = std::max(api.wall_clock(), 0.0);
  // An answer exactly as old as the entry still counts. The age test is negated so that a NaN age
  // is refused as well; 60 s is already too old.
  if (record->generation != generation || answer_at < entry_at || json::truthy(entry.get("ip")) ||
      !(wall - answer_at < kExitFoldSeconds)) {
    return health;
  }
  auto judged = checks::judge_expected_exit(record->answer, record->expected);
  if (!judged) {
    log::warning(kDesktopLog, "无法整理总览出口：" + judged.error().message);
    return health;
  }
  const json::Value* checked_at = record->answer.get("checked_at");
  // Three layers, later ones winning: these defaults, the stored entry, the verdict. A stored
  // latency of 40 replaces the null and a stored `checked_at` replaces the answer's, while a
  // stored `connection` gives way to the verdict's.
  json::Object folded{{"latency", nullptr},
                      {"checked_at", checked_at != nullptr ? *checked_at : json::Value()},
                      {"expected", record->expected}};
  if (const json::Object* members = entry.if_object()) {
    for (const auto& member : *members) folded.set(member.key, member.value);
  }
  for (const auto& member : judged->as_object()) folded.set(member.key, member.value);
  health.set(record->route, std::move(folded));
  return health;
}

json::Value poll_traffic(DesktopApi& api, const std::optional<json::Value>& start_request, bool running,
                         std::uint64_t route_generation) {
  core::Backend& backend = api.backend();
  std::optional<settings::ControllerEndpoint> endpoint = running ? backend.controller_endpoint() : std::nullopt;
  std::uint32_t pid = backend.core_pid().value_or(0);
  json::Array routes;
  if (const json::Value* listed = start_request ? start_request->get("routes") : nullptr;
      listed != nullptr && listed->is_array()) {
    routes = listed->as_array();
  }

  const std::shared_ptr<checks::TrafficState>& state = api.traffic_sampler;
  std::lock_guard lock(state->mutex);
  // Also covers the core stopping, since the endpoint is then empty. Clearing `last_spawn` lets a
  // new endpoint start a sampler at once instead of waiting out the retry second.
  if (state->endpoint != endpoint) {
    state->endpoint = endpoint;
    state->reset_samples();
    state->last_spawn.reset();
  }
  double now = api.clock();
  state->last_demand = now;
  state->core_pid = pid;
  if (state->route_generation != route_generation || *state->routes != routes) {
    state->route_generation = route_generation;
    state->routes = std::make_shared<const json::Array>(std::move(routes));
    state->reset_claude();
  }
  if (endpoint && !state->running && (!state->last_spawn || now - *state->last_spawn >= kSamplerRetrySeconds)) {
    // Set before the attempt, so a failed start also waits a second before the next.
    state->last_spawn = now;
    const DesktopApiEnvironment& environment = api.environment();
    // The detached thread takes its own copies, the shared pointer to the state among them, so the
    // state lives as long as the thread needs it.
    bool started = sync::spawn_detached_named(
        "tarvel-traffic", [body = environment.traffic_sampler, state, clock = environment.clock,
                           probe = environment.process_probe] { body(state, clock, probe); });
    // Written while the lock is still held: a quick sampler that locks the state to lower
    // `running` must come after this line, or its false would be overwritten and later polls would
    // start nothing.
    state->running = started;
    if (!started) log::warning("tarvel_lib::traffic", "无法启动流量采样：" + sync::last_spawn_error());
  }
  if (state->last_report && state->last_report->is_object()) {
    // A report without a numeric `sample_time` has no age and is withheld.
    std::optional<double> sampled = number_value(state->last_report->get("sample_time"));
    if (sampled && now - *sampled < kTrafficFreshSeconds) return *state->last_report;
  }
  return json::Value();
}

// The report's age is judged before the event, so a stale report hides even a finished fuse;
// without `report_at` there is no limit.
json::Value fuse_event_value(const core::FuseEvent& event, std::optional<double> report_at, double now) {
  if (report_at && since(now, *report_at) >= kClaudeReportStaleSeconds) return json::Object{{"state", "unknown"}};
  struct Visitor {
    double now;
    json::Value operator()(const core::FuseNone&) const { return json::Object{{"state", "none"}}; }
    json::Value operator()(const core::FuseUnknown&) const { return json::Object{{"state", "unknown"}}; }
    json::Value operator()(const core::FuseStartup& startup) const {
      // No length yet means the startup is still going, so its duration grows from poll to poll:
      // begun at 92.5 and seen at 100, it is 7.5 s. Once there is a length, that figure stays
      // fixed.
      if (!startup.length) return json::Object{{"state", "startup"}, {"duration_secs", since(now, startup.began)}};
      return json::Object{{"state", "startup"},
                          {"ended_at", finite_or_null(startup.ended_at)},
                          {"duration_secs", *startup.length}};
    }
    json::Value operator()(const core::FuseActive& active) const {
      return json::Object{{"state", "active"},
                          {"started_at", finite_or_null(active.started_at)},
                          {"duration_secs", since(now, active.began)}};
    }
    json::Value operator()(const core::FuseRecovered& recovered) const {
      return json::Object{{"state", "recovered"},
                          {"started_at", finite_or_null(recovered.started_at)},
                          {"ended_at", finite_or_null(recovered.ended_at)},
                          {"duration_secs", recovered.length}};
    }
  };
  return std::visit(Visitor{now}, event);
}

json::Value snapshot_claude_connections(DesktopApi& api, bool running,
                                        const std::shared_ptr<core::ClaudeMonitorState>& monitor) {
  if (!running || !monitor) return json::Value();
  std::optional<json::Value> report;
  std::optional<double> report_at;
  core::FuseEvent event;
  {
    // One lock for all three, so that the report, its time and the event belong together.
    std::lock_guard lock(monitor->report_mutex);
    report = monitor->report;
    report_at = monitor->report_at;
    event = monitor->fuse_event;
  }
  if (!report || monitor->stop.is_stopped()) return json::Value();
  if (json::Object* members = report->if_object()) members->set("fuse_event", fuse_event_value(event, report_at, api.clock()));
  return std::move(*report);
}

// `enabled` follows the settings and the repair follows the stored state, so a repair is still
// listed while the guard is off.
json::Value snapshot_dns_guard(DesktopApi& api, const json::Value& settings) {
  json::Object guard{{"enabled", json::truthy(settings.get("dns_guard"))}};
  {
    std::lock_guard lock(api.dns_guard_error_mutex);
    guard.push_back("error", api.dns_guard_error);
  }
  std::lock_guard lock(api.dns_guard_state_mutex);
  if (const auto& repair = api.dns_guard_state) {
    const json::Value* group = repair->details.get("group");
    guard.push_back("client", repair->client);
    guard.push_back("group", group != nullptr ? *group : json::Value());
    guard.push_back("applied_at", finite_or_null(repair->applied_at));
  }
  return guard;
}

json::Value snapshot_browser_report(DesktopApi& api, std::uint64_t generation) {
  {
    std::lock_guard lock(api.browser_check_context.generation_mutex);
    if (api.browser_check_context.generation != generation) return json::Value();
  }
  std::lock_guard lock(api.browser_check_context.shared->mutex);
  return checks::browser_report_or_waiting(*api.browser_check_context.shared);
}

json::Value snapshot_chrome_region(DesktopApi& api, bool running, const std::optional<json::Value>& start_request,
                                   const json::Value& settings, std::uint64_t generation) {
  if (!running || api.quitting()) return json::Value();
  std::optional<browser::ChromeFollowState> follow;
  {
    std::lock_guard lock(api.chrome.follow_mutex);
    follow = api.chrome.follow;
  }
  if (!follow) return json::Value();
  // The routes the core was started with come before the settings, which can be edited while it
  // runs.
  const json::Value& source = start_request && start_request->is_object() ? *start_request : settings;
  const json::Value* route = settings::system_proxy_route_value(source);
  if (route == nullptr) return json::Value();
  auto current = settings::route_endpoint(*route, api.backend().controller_endpoint(), generation);
  if (!current || !(follow->endpoint == *current)) return json::Value();
  return std::move(follow->result);
}

ExecutableChange executable_change(DesktopApi& api) {
  if (!api.executable_stamp) return {};
  std::lock_guard lock(api.executable_stamp_mutex);
  ExecutableStampReading& reading = api.executable_stamp_reading;
  double now = api.clock();
  if (!reading.read_at || now - *reading.read_at > kStampRereadSeconds) {
    // A failed reading leaves the earlier finding in place, yet `read_at` still moves on, so the
    // next try waits as well.
    if (auto stamp = ui_build_stamp(api.executable_stamp->path)) {
      if (*stamp == api.executable_stamp->stamp) {
        // The file matches the recorded stamp again, so a change reported earlier is withdrawn.
        reading.changed.reset();
      } else {
        reading.changed = std::move(*stamp);
      }
    }
    reading.read_at = now;
  }
  if (!reading.changed) return {};
  return {true, json::Value(*reading.changed)};
}

}  // namespace tarvel::api
