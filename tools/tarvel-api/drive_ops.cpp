#include "tools/tarvel-api/drive_ops.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "common/sys/app_clock.h"
#include "common/sync/named_thread.h"
#include "common/sys/outside_endpoints.h"
#include "desktop/browser/chrome_shortcut_actions.h"
#include "desktop/api/browser/chrome_region.h"
#include "desktop/api/door/dispatch.h"
#include "desktop/api/jobs/dns_guard_retry.h"
#include "desktop/api/state/check_helpers.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/checks/browser/page_server.h"
#include "desktop/checks/claude_monitor.h"
#include "desktop/core/connections.h"
#include "desktop/checks/leak/leak_report.h"
#include "desktop/checks/pages/exit_fingerprint.h"
#include "desktop/checks/trace/connection_inspector.h"
#include "desktop/checks/trace/route_probe.h"
#include "desktop/checks/trace/system_report.h"
#include "desktop/checks/transport/network_check_env.h"
#include "desktop/checks/transport/scripted_transport.h"
#include "desktop/checks/services/ai_platforms.h"
#include "desktop/checks/services/reputation.h"
#include "desktop/diagnostics/diagnostics_upload.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::tools {

// Whole seconds to start from, so that the steps a test moves (quarters, halves) add up
// exactly and a reading "exactly 5 s old" is exactly that, whatever the real start was.
ManualClock::ManualClock()
    : app_(std::floor(sys::monotonic_seconds())), wall_(std::floor(api::unix_time_now())) {}

double ManualClock::app() {
  std::lock_guard lock(mutex_);
  return app_;
}

double ManualClock::wall() {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::advance(double seconds, std::optional<double> wall_seconds) {
  std::lock_guard lock(mutex_);
  app_ += seconds;
  wall_ += wall_seconds.value_or(seconds);
}

namespace {

using settings::AppError;
using Op = std::function<json::Value(DriveContext&, const json::Value&)>;

json::Value ok() { return json::Object{{"ok", true}}; }
json::Value failed(std::string text) { return json::Object{{"error", std::move(text)}}; }

double number_member(const json::Value& request, std::string_view key) {
  return api::number_value(request.get(key)).value_or(0);
}

// A thread takes what `take` takes, holds it `seconds` real seconds and gives it back with
// the release `take` returned; the caller goes on once it is taken.
void hold(DriveContext& context, double seconds,
          std::function<std::function<void()>(api::DesktopApi&)> take) {
  auto taken = std::make_shared<std::promise<void>>();
  auto held = taken->get_future();
  context.state.holders.emplace_back([api = context.api, taken, seconds, take = std::move(take)] {
    std::function<void()> release = take(*api);
    taken->set_value();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    release();
  });
  held.wait();
}

// The tray refresh stand-in: false (no change) unless scripted.
std::function<bool()> tray_refresh(std::shared_ptr<api::StandIns> stand_ins) {
  return [stand_ins] {
    api::Played played = stand_ins->call("tray_refresh", {});
    return played.scripted && played.result && played.result->truthy();
  };
}

// The CDN trace as outside hosts answer it ("traces": host -> the trace's answer; a host not
// listed cannot be reached), each connection inspected, as the core's controller lists it, when
// "connections" holds a record for its host.
class ScriptedTraces final : public checks::NetworkCheckEnv {
 public:
  ScriptedTraces(json::Value traces, json::Value connections)
      : traces_(std::move(traces)), connections_(std::move(connections)) {}

  json::Value cdn_trace(const std::string& host, const std::optional<checks::ProxyEndpoint>&,
                        const checks::TraceInspector* inspector) override {
    const json::Value* answer = traces_.get(host);
    if (answer == nullptr) return json::Object{{"ok", false}, {"error", "连接失败"}};
    json::Value out = *answer;
    if (inspector == nullptr || !out.is_object() || !connections_.is_array()) return out;
    for (const json::Value& record : connections_.as_array()) {
      const json::Value* metadata = record.get("metadata");
      const json::Value* port = metadata != nullptr ? metadata->get("sourcePort") : nullptr;
      const json::Value* named = metadata != nullptr ? metadata->get("host") : nullptr;
      if (port == nullptr || !port->is_string() || named == nullptr || *named != json::Value(host)) continue;
      unsigned port_number = 0;
      const std::string& digits = port->as_string();
      auto read = std::from_chars(digits.data(), digits.data() + digits.size(), port_number);
      if (read.ec != std::errc() || port_number > 65535) continue;
      auto seen = (*inspector)(static_cast<std::uint16_t>(port_number), host);
      out.as_object().set("clash", seen ? std::move(*seen) : json::Value());
    }
    return out;
  }

  const json::Value& connections() const { return connections_; }

 private:
  json::Value traces_;
  json::Value connections_;
};

const std::map<std::string, Op, std::less<>>& ops() {
  static const std::map<std::string, Op, std::less<>> table = {
      // The loaded document, or "settings" as given: a document the load would change
      // (capture without the guard) reaches the engine only this way.
      {"start_core",
       [](DriveContext& context, const json::Value& request) {
         const json::Value* given = request.get("settings");
         auto started = context.api->backend().start(given != nullptr ? *given : *context.api->settings());
         return started ? ok() : failed(started.error().message);
       }},
      // The recording shell as the main window: its dialogs answer from the stand-ins.
      {"attach_window",
       [](DriveContext& context, const json::Value&) {
         context.api->set_event_emitter(std::make_shared<api::RecordingShell>(context.stand_ins));
         return ok();
       }},
      {"core_pid",
       [](DriveContext& context, const json::Value&) -> json::Value {
         auto pid = context.api->backend().core_pid();
         return json::Object{{"pid", pid ? json::Value(*pid) : json::Value()}};
       }},
      {"controller",
       [](DriveContext& context, const json::Value&) -> json::Value {
         auto endpoint = context.api->backend().controller_endpoint();
         const auto* port = endpoint ? std::get_if<std::uint16_t>(&endpoint->target) : nullptr;
         if (port == nullptr) return json::Value();
         return json::Object{{"port", json::Value(*port)}, {"secret", json::Value(endpoint->secret)}};
       }},
      {"start_scheduler",
       [](DriveContext& context, const json::Value&) {
         if (context.state.scheduler) return failed("the scheduler runs already");
         context.state.scheduler.emplace(
             [api = context.api, refresh = tray_refresh(context.stand_ins)] { api::start_scheduler(api, refresh); });
         return ok();
       }},
      {"shutdown_scheduler",
       [](DriveContext& context, const json::Value&) {
         api::shutdown_scheduler(*context.api);
         return ok();
       }},
      {"hold_slot",
       [](DriveContext& context, const json::Value& request) {
         hold(context, number_member(request, "seconds"), [](api::DesktopApi& state) {
           while (!api::take_slot_within(state.operation_slot, 3600, 0)) {
           }
           return [&state] { api::release_operation_slot(state.operation_slot); };
         });
         return ok();
       }},
      {"hold_lane",
       [](DriveContext& context, const json::Value& request) {
         const json::Value* name = request.get("lane");
         std::string lane_name = name != nullptr && name->is_string() ? name->as_string() : std::string();
         const auto& lanes = context.api->lanes;
         if (std::none_of(lanes.begin(), lanes.end(), [&](const auto& row) { return row.second == lane_name; })) {
           return failed("no lane named " + lane_name);
         }
         hold(context, number_member(request, "seconds"), [lane_name](api::DesktopApi& state) {
           api::TaskLane& lane = state.task_lane(lane_name);
           {
             std::unique_lock lock(lane.mutex);
             lane.freed.wait(lock, [&] { return !lane.busy; });
             lane.busy = true;
           }
           return [&lane] { api::release_lane(lane); };
         });
         return ok();
       }},
      {"job",
       [](DriveContext& context, const json::Value& request) {
         const json::Value* name = request.get("name");
         std::string wanted = name != nullptr && name->is_string() ? name->as_string() : std::string();
         if (context.state.rows.empty()) {
           auto table = api::scheduler_jobs(tray_refresh(context.stand_ins), context.api->clock(),
                                            context.api->wall_clock());
           for (auto& row : table) context.state.rows.emplace(std::string(row.name), std::move(row));
         }
         auto found = context.state.rows.find(wanted);
         if (found == context.state.rows.end()) return failed("no job named " + wanted);
         auto ran = found->second.job(*context.api);
         return ran ? ok() : failed(ran.error().message);
       }},
      // Real time passing while the threads beside the core run, for a test that watches
      // the core from outside meanwhile.
      {"wait",
       [](DriveContext&, const json::Value& request) {
         std::this_thread::sleep_for(std::chrono::duration<double>(number_member(request, "seconds")));
         return ok();
       }},
      // Until the latency test in progress has ended (at most "seconds", default 120).
      {"wait_node_tests",
       [](DriveContext& context, const json::Value& request) {
         double limit = request.get("seconds") != nullptr ? number_member(request, "seconds") : 120.0;
         auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
         while (true) {
           {
             std::lock_guard lock(context.api->node_tests->mutex);
             if (!json::truthy(context.api->node_tests->document.get("active"))) return ok();
           }
           if (std::chrono::steady_clock::now() >= deadline) return failed("the latency test is still running");
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
       }},
      {"advance",
       [](DriveContext& context, const json::Value& request) {
         if (context.clock == nullptr) return failed("advance needs --manual-clock");
         context.clock->advance(number_member(request, "seconds"), api::number_value(request.get("wall_seconds")));
         return ok();
       }},
      {"invalidate",
       [](DriveContext& context, const json::Value&) {
         api::invalidate_status_cache(*context.api);
         return ok();
       }},
      // A file below the data folder, "{data}" in its text standing for that folder, its folders
      // made as needed: the records the backend reads (a Chrome shortcut binding and its desktop
      // entry, another proxy program's configuration).
      {"write_file",
       [](DriveContext&, const json::Value& request) {
         const json::Value* name = request.get("path");
         const json::Value* body = request.get("text");
         if (name == nullptr || !name->is_string() || body == nullptr || !body->is_string()) {
           return failed("write_file takes a path and a text");
         }
         std::string data = settings::data_dir().string();
         std::string bytes = body->as_string();
         for (std::size_t at = bytes.find("{data}"); at != std::string::npos; at = bytes.find("{data}", at + data.size())) {
           bytes.replace(at, 6, data);
         }
         std::filesystem::path target = settings::data_dir() / name->as_string();
         std::error_code made;
         std::filesystem::create_directories(target.parent_path(), made);
         if (made) return failed(made.message());
         auto written = settings::write_file_atomically(target, bytes);
         return written ? ok() : failed(written.error().message);
       }},
      // The Chrome shortcut summary read again from its record, as the watchdog's round does;
      // a pending binding meets a desktop that refuses the shortcut, so that nothing is created.
      {"chrome_shortcut_refresh",
       [](DriveContext& context, const json::Value& request) {
         api::DesktopApi& state = *context.api;
         auto refused = [](const std::string&) -> std::expected<json::Value, AppError> {
           return std::unexpected(AppError::refused("桌面未创建图标。"));
         };
         auto refreshed = browser::refresh_chrome_shortcut(state, json::truthy(request.get("force")), refused);
         if (!refreshed) return failed(refreshed.error().message);
         {
           std::lock_guard lock(state.app_state_lock);
           std::lock_guard shortcut(state.chrome.shortcut_mutex);
           state.chrome.shortcut = refreshed->state;
         }
         state.notify_changed();
         return ok();
       }},
      // The watchdog's DNS guard round at the application clock's time.
      {"dns_guard_retry",
       [](DriveContext& context, const json::Value&) {
         api::retry_dns_guard(*context.api, *context.api->settings(), context.api->clock());
         return ok();
       }},
      // The leak report the check page's findings give for the route "via", published for the
      // current route generation as a finished browser check publishes it.
      {"browser_report",
       [](DriveContext& context, const json::Value& request) {
         auto member = [&](std::string_view key) -> const json::Value* {
           const json::Value* value = request.get(key);
           return value != nullptr && !value->is_null() ? value : nullptr;
         };
         const json::Value* claims = member("claims");
         const json::Value* records = member("records");
         std::optional<json::Value> policy;
         if (const json::Value* given = member("policy")) policy = *given;
         const json::Value* expected = member("expected");
         const json::Value* via = member("via");
         const json::Value* expected_ip = expected != nullptr ? expected->get("ip") : nullptr;
         json::Value report = checks::complete_browser_report(
             checks::build_leak_report(claims != nullptr ? *claims : json::Value(json::Object{}), member("real"), expected,
                                       records != nullptr && records->is_array() ? records->as_array() : json::Array{}, {},
                                       "", std::nullopt, policy),
             via != nullptr && via->is_string() ? via->as_string() : "",
             expected_ip != nullptr && expected_ip->is_string() ? expected_ip->as_string() : "");
         api::DesktopApi& state = *context.api;
         {
           std::lock_guard lock(state.browser_check_context.generation_mutex);
           state.browser_check_context.generation = state.route_generation.load();
         }
         {
           std::lock_guard lock(state.browser_check_context.shared->mutex);
           state.browser_check_context.shared->report = std::move(report);
         }
         state.notify_changed();
         return ok();
       }},
      // The platform check through the proxy at 127.0.0.1:"port", as a route's check runs it.
      {"platform_check",
       [](DriveContext&, const json::Value& request) -> json::Value {
         const json::Value* via = request.get("via");
         checks::ProxyEndpoint proxy{"127.0.0.1", static_cast<std::uint16_t>(number_member(request, "port"))};
         auto report = checks::probe_platforms(proxy, via != nullptr && via->is_string() ? via->as_string() : "", {});
         if (!report) return failed(report.error());
         return json::Object{{"ok", true}, {"value", std::move(*report)}};
       }},
      // The routes' ports as the port check meets them: the first route's port is one this
      // process listens on, every other route's a port just let go, so nobody listens there.
      {"listen_route_ports",
       [](DriveContext& context, const json::Value&) {
         json::Value document = *context.api->current_settings();
         json::Value* routes = document.is_object() ? document.as_object().find("routes") : nullptr;
         if (routes == nullptr || !routes->is_array() || routes->as_array().empty()) {
           return failed("listen_route_ports needs routes");
         }
         bool first = true;
         for (json::Value& route : routes->as_array()) {
           auto listener = sys::Listener::bind("127.0.0.1", 0);
           if (!listener) return failed(listener.error().text);
           if (route.is_object()) route.as_object().set("port", json::Value::u64(listener->port()));
           if (first) context.state.listeners.push_back(std::move(*listener));
           first = false;
         }
         auto committed = context.api->commit_settings(std::move(document), false, false);
         return committed ? ok() : failed(committed.error().message);
       }},
      // The fingerprint check of the route "via" with the expected exit "expected", the three
      // outside pages answering with "pages" ({fingerprint, purity, fraud_score}: bodies; the
      // fraud-score page is asked for the address "ip").
      {"exit_fingerprint",
       [](DriveContext&, const json::Value& request) -> json::Value {
         auto member_text = [](const json::Value* holder, std::string_view key) {
           const json::Value* value = holder != nullptr ? holder->get(key) : nullptr;
           return value != nullptr && value->is_string() ? value->as_string() : std::string();
         };
         const json::Value* pages = request.get("pages");
         auto transport = std::make_shared<checks::testing::ScriptedTransport>();
         auto script = [&](const char* kind, const std::string& path) {
           if (pages != nullptr && pages->get(kind) != nullptr) {
             transport->script(sys::check_host(kind), path, {checks::testing::reply(200, member_text(pages, kind))});
           }
         };
         script("fingerprint", "/ip");
         script("purity", "/v1/info");
         script("fraud_score", "/ip/" + member_text(&request, "ip"));
         checks::ScopedCheckTransport scoped(transport);
         auto report = checks::check_exit_fingerprint(checks::ProxyEndpoint{"127.0.0.1", 9}, member_text(&request, "via"),
                                                      member_text(&request, "expected"));
         if (!report) return failed(report.error());
         return json::Object{{"ok", true}, {"value", std::move(*report)}};
       }},
      // The action chrome_region_check with "payload", the CDN trace answering with the body
      // "trace" and Chrome's variations service with the region "chrome" (none: no answer).
      {"chrome_region_check",
       [](DriveContext& context, const json::Value& request) -> json::Value {
         const json::Value* trace = request.get("trace");
         const json::Value* chrome = request.get("chrome");
         auto transport = std::make_shared<checks::testing::ScriptedTransport>();
         transport->script(sys::check_host("cdn_trace"), "/cdn-cgi/trace",
                           {checks::testing::reply(200, trace != nullptr && trace->is_string() ? trace->as_string() : "")});
         if (chrome != nullptr && chrome->is_string()) {
           transport->script_variations({checks::VariationsAnswer{200, chrome->as_string()}});
         } else {
           transport->script_variations({std::unexpected(checks::ProbeError::timeout())});
         }
         checks::ScopedCheckTransport scoped(transport);
         const json::Value* payload = request.get("payload");
         auto result = api::check_chrome_region(*context.api, payload != nullptr ? *payload : json::Value(json::Object{}),
                                                std::nullopt);
         if (!result) return failed(result.error().message);
         return json::Object{{"ok", true}, {"value", std::move(*result)}};
       }},
      // The action "action" with "payload", the outside check pages answering on this thread as
      // "pages" says (check host name -> {path: body}; any other page cannot be reached).
      {"with_pages",
       [](DriveContext& context, const json::Value& request) -> json::Value {
         auto transport = std::make_shared<checks::testing::ScriptedTransport>();
         if (const json::Value* pages = request.get("pages"); pages != nullptr && pages->is_object()) {
           for (const auto& host : pages->as_object()) {
             if (!host.value.is_object()) continue;
             for (const auto& page : host.value.as_object()) {
               transport->script(sys::check_host(host.key), page.key,
                                 {checks::testing::reply(200, page.value.is_string() ? page.value.as_string() : "")});
             }
           }
         }
         checks::ScopedCheckTransport scoped(transport);
         const json::Value* action = request.get("action");
         const json::Value* payload = request.get("payload");
         return api::dispatch_action(*context.api, action != nullptr && action->is_string() ? action->as_string() : "",
                                     payload != nullptr ? *payload : json::Value(json::Object{}));
       }},
      // The action connections with "payload" over the core controller's answer "reply" to
      // GET /connections, labelled by the routes the core was started with, as the action does.
      {"connections",
       [](DriveContext& context, const json::Value& request) -> json::Value {
         const json::Value* reply = request.get("reply");
         const json::Value* payload = request.get("payload");
         const json::Value& asked = payload != nullptr ? *payload : json::Value(json::Object{});
         auto started = context.api->backend().last_start_request();
         auto settings = context.api->current_settings();
         const json::Value& labels = started && started->truthy() ? *started : *settings;
         return json::Object{{"ok", true},
                             {"value", core::inspect_connections(reply != nullptr ? *reply : json::Value(json::Object{}),
                                                                 labels, api::text_view_member(asked, "route"),
                                                                 api::text_view_member(asked, "service"),
                                                                 api::text_view_member(asked, "query"))}};
       }},
      // The reputation check of the route "via" with the expected exit "expected", the CDN trace
      // answering with the body "trace" and no reputation key stored.
      {"reputation",
       [](DriveContext&, const json::Value& request) -> json::Value {
         auto member_text = [&](std::string_view key) {
           const json::Value* value = request.get(key);
           return value != nullptr && value->is_string() ? value->as_string() : std::string();
         };
         auto transport = std::make_shared<checks::testing::ScriptedTransport>();
         transport->script(sys::check_host("cdn_trace"), "/cdn-cgi/trace",
                           {checks::testing::reply(200, member_text("trace"))});
         checks::ScopedCheckTransport scoped(transport);
         auto report = checks::check_reputation(checks::ProxyEndpoint{"127.0.0.1", 9}, member_text("via"),
                                                member_text("expected"));
         if (!report) return failed(report.error().message);
         return json::Object{{"ok", true}, {"value", std::move(*report)}};
       }},
      // The support service's answer "body" (HTTP "status") to the diagnostics upload, as the
      // upload reads it.
      {"diagnostics_reply",
       [](DriveContext&, const json::Value& request) -> json::Value {
         const json::Value* body = request.get("body");
         auto reply = diagnostics::parse_diagnostics_reply(static_cast<std::uint16_t>(number_member(request, "status")),
                                                          body != nullptr && body->is_string() ? body->as_string() : "");
         if (!reply) return failed(reply.error().message);
         return json::Object{{"ok", true}, {"value", std::move(*reply)}};
       }},
      // The route probe of "domains" through a route, compared with "direct_ip" and "proxy_ip",
      // the outside hosts and the core's controller answering as ScriptedTraces says.
      {"route_probe",
       [](DriveContext&, const json::Value& request) -> json::Value {
         auto member = [&](std::string_view key) {
           const json::Value* value = request.get(key);
           return value != nullptr ? *value : json::Value();
         };
         auto env = std::make_shared<ScriptedTraces>(member("traces"), member("connections"));
         checks::ScopedNetworkCheckEnv scoped(env);
         std::vector<std::string> domains;
         if (json::Value list = member("domains"); list.is_array()) {
           for (const json::Value& domain : list.as_array()) {
             if (domain.is_string()) domains.push_back(domain.as_string());
           }
         }
         auto inspector = std::make_shared<checks::InspectorState>();
         inspector->list_connections = [env]() -> std::expected<json::Array, std::string> {
           return env->connections().is_array() ? env->connections().as_array() : json::Array{};
         };
         inspector->retry_wait = std::chrono::milliseconds(0);
         auto text_of = [&](std::string_view key) {
           json::Value value = member(key);
           return value.is_string() ? value.as_string() : std::string();
         };
         auto report = checks::probe_route_for_domain(domains, text_of("direct_ip"), text_of("proxy_ip"),
                                                      checks::ProxyEndpoint{"127.0.0.1", 7890}, inspector);
         if (!report) return failed(report.error().message);
         return json::Object{{"ok", true}, {"value", std::move(*report)}};
       }},
      // The local environment report of a machine with the readings "facts" (the reader's
      // members by name: maker, model, cpu, threads, memory_bytes, displays, ...).
      {"local_environment",
       [](DriveContext&, const json::Value& request) -> json::Value {
         const json::Value* given = request.get("facts");
         auto text_of = [&](std::string_view key) {
           const json::Value* value = given != nullptr ? given->get(key) : nullptr;
           return value != nullptr && value->is_string() ? value->as_string() : std::string();
         };
         checks::SystemFacts facts;
         facts.product_name = text_of("product_name");
         facts.display_version = text_of("display_version");
         facts.current_build = text_of("current_build");
         facts.cpu = text_of("cpu");
         facts.maker = text_of("maker");
         facts.model = text_of("model");
         facts.machine_guid = text_of("machine_guid");
         facts.threads = static_cast<std::uint64_t>(number_member(given != nullptr ? *given : json::Value(), "threads"));
         if (double bytes = number_member(given != nullptr ? *given : json::Value(), "memory_bytes"); bytes > 0) {
           facts.memory_bytes = static_cast<std::uint64_t>(bytes);
         }
         if (const json::Value* displays = given != nullptr ? given->get("displays") : nullptr;
             displays != nullptr && displays->is_array()) {
           for (const json::Value& name : displays->as_array()) {
             if (name.is_string()) facts.displays.push_back(name.as_string());
           }
         }
         return json::Object{{"ok", true}, {"value", checks::build_system_report(facts)}};
       }},
      // The Claude monitor of the route "route" running on the stand-in engine without a
      // capture adapter, its controller unreachable and no program's connections sampled,
      // once it has published its first round (at most "seconds", default 60).
      {"claude_monitor",
       [](DriveContext& context, const json::Value& request) {
         auto* fake = dynamic_cast<api::FakeBackend*>(&context.api->backend());
         if (fake == nullptr) return failed("claude_monitor needs the stand-in engine");
         const json::Value* route = request.get("route");
         auto state = std::make_shared<core::ClaudeMonitorState>();
         state->config.route = route != nullptr && route->is_string() ? route->as_string() : std::string();
         state->config.endpoint = settings::ControllerEndpoint{"", std::uint16_t{9}};
         checks::ClaudeMonitorEnv env;
         env.sample = [] { return checks::ProcessTcpSample{}; };
         env.adapters_up = [] { return std::expected<std::vector<std::string>, std::string>(std::vector<std::string>{}); };
         auto thread = sync::spawn_named("tarvel-claude-m", [state, env] { checks::run_claude_monitor(state, env); });
         if (!thread) return failed("the Claude monitor did not start");
         context.state.monitors.push_back(state);
         context.state.monitor_threads.push_back(std::move(*thread));
         double limit = request.get("seconds") != nullptr ? number_member(request, "seconds") : 60.0;
         auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
         while (true) {
           {
             std::lock_guard lock(state->report_mutex);
             if (state->report) break;
           }
           if (std::chrono::steady_clock::now() >= deadline) return failed("the Claude monitor published nothing");
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
         fake->set_monitor_states(fake->exit_monitor_state(), state);
         context.api->notify_changed();
         return ok();
       }},
      // The progress updates the page was sent so far for the check "id", in order, as the
      // reply of an action whose progress it is: {"ok": true, "value": [update, ...]}.
      {"check_progress",
       [](DriveContext& context, const json::Value& request) -> json::Value {
         const json::Value* id = request.get("id");
         json::Array updates;
         for (const json::Value& call : context.stand_ins->take_calls()) {
           const json::Value* op = call.get("op");
           const json::Value* args = call.get("args");
           if (op == nullptr || *op != json::Value("page_event") || args == nullptr || !args->is_array() ||
               args->as_array().size() != 2 || args->as_array()[0] != json::Value("tarvel-check-progress")) {
             continue;
           }
           const json::Value& detail = args->as_array()[1];
           const json::Value* update = detail.get("update");
           if (update == nullptr || (id != nullptr && (detail.get("id") == nullptr || *detail.get("id") != *id))) continue;
           updates.push_back(*update);
         }
         return json::Object{{"ok", true}, {"value", std::move(updates)}};
       }},
      {"commit",
       [](DriveContext& context, const json::Value& request) {
         const json::Value* document = request.get("settings");
         auto committed = context.api->commit_settings(document != nullptr ? *document : json::Value(), false, false);
         return committed ? ok() : failed(committed.error().message);
       }},
  };
  return table;
}

}  // namespace

void finish_drive(DriveContext& context) {
  if (context.state.scheduler) {
    api::shutdown_scheduler(*context.api);
    context.state.scheduler.reset();
  }
  for (const auto& monitor : context.state.monitors) {
    sync::stop_signal(monitor->stop);
    monitor->alarm->raise();
  }
  context.state.monitor_threads.clear();
  context.state.holders.clear();
}

std::optional<json::Value> drive_op(DriveContext& context, const json::Value& request) {
  const json::Value* name = request.get("op");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  auto found = ops().find(name->as_string());
  if (found == ops().end()) return std::nullopt;
  return found->second(context, request);
}

}  // namespace tarvel::tools
