// One JSON request per line on standard input, one JSON reply line for each, in order.
#include "tools/tarvel-api/drive.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/sys/app_clock.h"
#include "desktop/api/door/action_tables.h"
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/system/api_system.h"
#include "desktop/api/state/build_stamp.h"
#include "desktop/checks/claude_monitor.h"
#include "desktop/checks/exit_probe.h"
#include "desktop/api/state/config_calls.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/door/dispatch.h"
#include "desktop/api/snapshot/snapshot.h"
#include "desktop/checks/route_check.h"
#include "desktop/checks/route_picker.h"
#include "desktop/core/engine.h"
#include "desktop/core/engine_host.h"
#include "desktop/platform/tun_service.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/settings/exception_events.h"
#include "desktop/api/testing/real_slots.h"
#include "desktop/api/testing/stand_ins.h"
#include "desktop/settings/settings_store.h"
#include "tools/tarvel-api/drive_ops.h"
#include "tools/tarvel-api/operations.h"

namespace tarvel::tools {

namespace {

using settings::AppError;

// What lives from the first request to the last. drive_main fills it before reading input, and the
// handlers get it by reference. The clock is null without --manual-clock, and the record folder is
// empty without --record-dir; requests that need them are then refused.
struct Session {
  std::shared_ptr<api::DesktopApi> api;
  std::shared_ptr<api::StandIns> stand_ins;
  std::filesystem::path app_dir;
  std::unique_ptr<ManualClock> clock;  // with --manual-clock
  std::optional<std::filesystem::path> record_dir;  // with --record-dir
  DriveState ops;
};

// The reason of the last exception recorded on this thread, for the reply's code.
thread_local std::optional<std::string> last_reason;

// Every exception recorded, [source, reason], until `state` takes them.
std::mutex exceptions_mutex;
json::Array recorded_exceptions;

// Runs an action and gives a failed reply a "code". The reason is cleared first, so one left by an
// earlier request on this thread cannot be reported for this one. During the dispatch the
// exception hook may set it; if nothing was recorded on this thread, the code is "action_refused".
// A reason recorded on another thread is not seen here, though it does show up in `state`.
json::Value action_reply(Session& session, std::string_view name, const json::Value& payload) {
  last_reason.reset();
  json::Value reply = api::dispatch_action(*session.api, name, payload);
  if (json::truthy(reply.get("ok"))) return reply;
  reply.as_object().set("code", last_reason ? *last_reason : std::string("action_refused"));
  return reply;
}

// Gathers the backend's state in one object. app_state_lock is held throughout and taken first;
// the smaller locks are then taken one block at a time, and a new one should keep that order.
// Reading is not free of effects: the recorded exceptions are emptied, so a second `state` right
// after shows only newer ones.
json::Value state_of(Session& session) {
  api::DesktopApi& api = *session.api;
  std::lock_guard state(api.app_state_lock);
  json::Object out;
  out.push_back("settings", *api.current_settings());
  {
    std::lock_guard lock(api.status_message_mutex);
    out.push_back("status_message", api.status_message);
  }
  out.push_back("config_revision", json::Value::u64(api.config_revision.load()));
  out.push_back("route_generation", json::Value::u64(api.route_generation.load()));
  {
    std::lock_guard lock(api.route_health_mutex);
    out.push_back("route_health", api.route_health);
  }
  double last = api.last_health_check.load();
  // The marker for no check yet goes out as null, not as a number that could pass for a clock
  // reading.
  out.push_back("last_health_check", last == sys::kNever ? json::Value() : json::Value(last));
  out.push_back("health_check_running", api.health_check_running.load());
  {
    std::lock_guard lock(api.auto_restarts_mutex);
    json::Array restarts;
    for (double time : api.auto_restarts) restarts.emplace_back(time);
    out.push_back("auto_restarts", std::move(restarts));
  }
  out.push_back("quitting", api.quitting());
  {
    std::lock_guard lock(api.pending_updates_mutex);
    json::Array ids;
    for (const auto& entry : api.pending_subscription_updates) ids.emplace_back(entry.key);
    out.push_back("pending_subscription_updates", std::move(ids));
  }
  out.push_back("ui_preferences", api.copy_ui_preferences());
  if (api.executable_stamp) {
    out.push_back("executable_stamp", json::Object{{"path", api.executable_stamp->path.string()},
                                                   {"stamp", api.executable_stamp->stamp}});
  } else {
    out.push_back("executable_stamp", nullptr);
  }
  json::Object lanes;
  for (const auto& action : api::long_actions()) lanes.push_back(std::string(action.name), std::string(action.lane));
  out.push_back("lanes", std::move(lanes));
  {
    std::lock_guard lock(api.node_tests->mutex);
    out.push_back("node_tests", api.node_tests->document);
  }
  {
    std::lock_guard lock(api.exit_stability->mutex);
    out.push_back("exit_stability", api.exit_stability->document);
  }
  {
    std::lock_guard lock(api.network_trace_cache_mutex);
    out.push_back("network_trace_cache", api.network_trace_cache ? *api.network_trace_cache : json::Value());
  }
  {
    std::lock_guard lock(api.proxy_config_mutex);
    out.push_back("proxy_config", api.proxy_config ? *api.proxy_config : json::Value());
  }
  {
    std::lock_guard lock(api.route_probe_results_mutex);
    out.push_back("route_probe_results", api.route_probe_results);
  }
  {
    std::lock_guard lock(api.cloud_status_mutex);
    json::Object cache;
    for (const auto& [id, entry] : api.cloud_status_cache) {
      // The one place with a third lock: an entry's own mutex guards its reading inside the
      // cache's lock. An entry without a reading is shown as {}, which keeps its id visible.
      std::lock_guard entry_lock(entry->mutex);
      cache.push_back(id, entry->reading.value_or(json::Value(json::Object{})));
    }
    out.push_back("cloud_status_cache", json::Value(std::move(cache)));
  }
  {
    std::lock_guard lock(api.pending_exit_record_mutex);
    const auto& record = api.pending_exit_record;
    out.push_back("pending_exit_record", record ? json::Value(json::Object{{"route", record->route},
                                                                           {"expected", record->expected},
                                                                           {"answer", record->answer},
                                                                           {"generation", json::Value::u64(record->generation)}})
                                                : json::Value());
  }
  {
    // The stored Chrome region result, whichever route endpoint it was made for.
    std::lock_guard lock(api.chrome.follow_mutex);
    out.push_back("chrome_follow", api.chrome.follow ? api.chrome.follow->result : json::Value());
  }
  {
    std::lock_guard lock(exceptions_mutex);
    // Taken and emptied under one lock, so an exception recorded meanwhile lands in this answer or
    // in the next, never in both and never in neither.
    out.push_back("exceptions", std::exchange(recorded_exceptions, json::Array{}));
  }
  out.push_back("calls", session.stand_ins->take_calls());
  return out;
}

json::Value handle(Session& session, const json::Value& request);

// Runs each request on its own thread and answers in the order of the requests, whichever ends
// first. The lists are sized beforehand, so a thread writes only its own slot and needs no lock.
json::Value parallel(Session& session, const json::Array& requests) {
  std::vector<json::Value> replies(requests.size());
  std::vector<std::int64_t> took(requests.size());
  {
    // The inner block ends by joining the threads, as jthread does on destruction; only then may
    // the replies be moved out below.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      threads.emplace_back([&, i] {
        const json::Value* after = requests[i].get("after_ms");
        if (after != nullptr && after->is_u64()) std::this_thread::sleep_for(std::chrono::milliseconds(after->as_u64()));
        // Started after the delay, so "ms" is the handling time alone: with after_ms 200 and 50 ms
        // of work it says about 50, not 250.
        auto begun = std::chrono::steady_clock::now();
        replies[i] = handle(session, requests[i]);
        took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
      });
    }
  }
  json::Array out;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    out.push_back(json::Object{{"reply", std::move(replies[i])}, {"ms", json::Value(took[i])}});
  }
  return out;
}

// Answers one request, also for the threads of `parallel` and for the request inside `record`. The
// members are tried in a fixed order and the first match wins: a request with both "action" and
// "state" runs the action and never reads the state.
json::Value handle(Session& session, const json::Value& request) {
  // A list is the page's poll: the revisions it holds.
  if (request.is_array()) return api::snapshot(*session.api, request.as_array());
  if (!request.is_object()) return error_reply(AppError::refused("a request is a JSON object"));
  DriveContext context{session.api, session.clock.get(), session.stand_ins, session.ops};
  // No answer means that "op" is missing or names no known operation. The request then falls
  // through, so {"op": "x"} alone with an unknown x ends as "unknown request".
  if (auto reply = drive_op(context, request)) return std::move(*reply);
  if (const json::Value* action = request.get("action")) {
    const json::Value* payload = request.get("payload");
    return action_reply(session, action->is_string() ? action->as_string() : std::string(),
                        payload != nullptr ? *payload : json::Value());
  }
  if (const json::Value* name = request.get("call")) {
    const json::Value* args = request.get("args");
    // Stands in for "args" that are missing or not a list, so an operation gets an array in either
    // case.
    static const json::Array none;
    auto answer = call_operation(*session.api, name->is_string() ? name->as_string() : std::string(),
                                 args != nullptr && args->is_array() ? args->as_array() : none);
    if (!answer) return error_reply(answer.error());
    // Wrapped in "value", so an operation that returns null can be told from one that failed.
    return json::Object{{"value", std::move(*answer)}};
  }
  if (const json::Value* changes = request.get("set")) {
    if (!changes->is_object()) return error_reply(AppError::refused("set takes an object"));
    session.stand_ins->set(changes->as_object());
    if (const json::Value* seed = changes->get("seed"); seed != nullptr && seed->is_object()) {
      api::apply_seed(*session.api, *session.stand_ins, seed->as_object());
    }
    return json::Object{{"ok", true}};
  }
  // Only the member's presence counts, so {"state": false} reads the state too.
  if (request.get("state") != nullptr) return state_of(session);
  // The page's documents as the backend sends them, kept for the page's own tests.
  if (const json::Value* name = request.get("record"); name != nullptr && name->is_string()) {
    if (!session.record_dir) return error_reply(AppError::refused("record needs --record-dir"));
    const json::Value* inner = request.get("request");
    // The inner request runs in full before anything is written, so its effects stay even if the
    // write fails. An error reply is recorded like any other: without "request", null is handled
    // and its refusal ends up in the file.
    json::Value reply = handle(session, inner != nullptr ? *inner : json::Value());
    // Dumped with the same options and newline as a reply line on standard output, so both have
    // the same text.
    auto written = settings::write_file_atomically(*session.record_dir / (name->as_string() + ".json"),
                                                   json::py_json_dumps(reply, {}) + "\n");
    if (!written) return error_reply(written.error());
    return reply;
  }
  if (const json::Value* requests = request.get("parallel"); requests != nullptr && requests->is_array()) {
    return parallel(session, requests->as_array());
  }
  return error_reply(AppError::refused("unknown request"));
}

}  // namespace

// Sets up the session, then answers lines until input ends. Returns 2 for bad arguments and 1 if
// the settings cannot be loaded, in both cases before a request is read; otherwise 0, even if
// requests failed.
int drive_main(std::span<const std::string_view> args) {
  std::optional<std::filesystem::path> stand_ins_file;
  std::optional<std::filesystem::path> calls_file;
  std::optional<std::filesystem::path> app_dir;
  std::optional<std::filesystem::path> record_dir;
  bool manual_clock = false;
  bool real_engine = false;
  bool real_service = false;
  std::set<std::string, std::less<>> real_slots;
  std::set<std::string, std::less<>> real_handlers = api::handlers_real_by_default();
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option that needs a value but comes last matches no branch and ends in the usage text, as
    // an unknown slot or handler name does.
    bool has_value = i + 1 < args.size();
    if (args[i] == "--stand-ins" && has_value) {
      stand_ins_file = std::filesystem::path(args[++i]);
    } else if (args[i] == "--calls" && has_value) {
      calls_file = std::filesystem::path(args[++i]);
    } else if (args[i] == "--app-dir" && has_value) {
      app_dir = std::filesystem::path(args[++i]);
    } else if (args[i] == "--record-dir" && has_value) {
      record_dir = std::filesystem::path(args[++i]);
    } else if (args[i] == "--manual-clock") {
      manual_clock = true;
    } else if (args[i] == "--real-engine") {
      real_engine = true;
    } else if (args[i] == "--real-service") {
      // The engine on the machine's TUN service, as the windowed start builds it.
      real_engine = real_service = true;
    } else if (args[i] == "--real-slot" && has_value && api::is_real_slot_name(args[i + 1])) {
      real_slots.emplace(args[++i]);
    } else if (args[i] == "--real-handler" && has_value && api::owned_handler_names().contains(args[i + 1])) {
      // One of the handlers that stay stand-ins unless named (the latency test's, ...).
      real_handlers.emplace(args[++i]);
    } else {
      std::cerr << "usage: tarvel-api drive [--app-dir DIR] [--stand-ins FILE] [--calls FILE] [--manual-clock] [--real-engine]\n"
                   "                        [--real-service] [--real-slot NAME]... [--real-handler NAME]... [--record-dir DIR]\n";
      return 2;
    }
  }
  // Loaded before the app folder is set below, so --app-dir does not decide which settings are
  // read.
  auto loaded = settings::load_settings_file();
  if (!loaded) {
    std::cerr << "tarvel-api: " << loaded.error().text() << "\n";
    return 1;
  }
  Session session;
  session.record_dir = std::move(record_dir);
  session.stand_ins = std::make_shared<api::StandIns>(stand_ins_file, calls_file);
  // Without --app-dir, the folder two levels above the executable: /opt/t/bin/tarvel-api gives
  // /opt/t, and the probe is then looked for in /opt/t/bin. If the executable's path is unknown,
  // the current folder is used.
  session.app_dir = app_dir ? *app_dir : [] {
    auto self = api::running_executable();
    return self ? self->parent_path().parent_path() : std::filesystem::path(".");
  }();
  // The engine finds the core, the probe and the rule sets below it, on every thread.
  settings::set_process_app_dir(session.app_dir);
  // The configuration proof goes through the engine's client to the probe below app_dir.
  auto probe = session.app_dir / "bin" / "tarvel-probe-linux-amd64";
  // Static, so it outlives the session and what is built on it. The path is captured by copy
  // because the local one ends with this function.
  static core::ConfigClient client([probe] { return probe; });
  api::StandInOptions options;
  options.config_calls =
      std::make_shared<api::FakeConfigCalls>(session.stand_ins, std::make_shared<api::EngineConfigCalls>(client));
  options.real_handlers = std::move(real_handlers);
  options.real_slots = std::move(real_slots);
  checks::install_route_listener_checks();
  if (real_engine) {
    // Without --real-service the engine is built with its defaults. With it, the host and the
    // capture checks share one rights object, so both work from the same rights.
    auto engine = [real_service] {
      if (!real_service) return std::make_shared<core::CoreEngine>();
      auto rights = std::make_shared<platform::MachineCaptureRights>();
      core::EngineHost host = core::machine_engine_host(rights);
      host.capture = std::make_shared<api::MachineCaptureChecks>(rights);
      return std::make_shared<core::CoreEngine>(platform::default_internet_settings_store(), std::move(host));
    }();
    // The probe and the loops go in before the engine is moved into the options, which leaves this
    // pointer empty. Without --real-engine, options.backend is not set here at all.
    checks::install_exit_probe(*engine);
    engine->route_runtime().install_loops(checks::route_picker_loops());
    engine->route_runtime().install_loops(checks::claude_monitor_loops());
    options.backend = std::move(engine);
  }
  if (manual_clock) {
    session.clock = std::make_unique<ManualClock>();
    // Both readers use the same ManualClock, so one "advance" moves both times: {"seconds": 5}
    // moves each by 5, while a "wall_seconds" of 0 beside it leaves the wall time where it was.
    ManualClock* clock = session.clock.get();
    options.clock = [clock] { return clock->app(); };
    options.wall_clock = [clock] { return clock->wall(); };
  }
  session.api = api::desktop_api_on_stand_ins(std::move(*loaded), session.stand_ins, std::move(options));
  // Installed once the api exists, so the list starts with exceptions recorded after that. The
  // hook runs on the recording thread: the reason is that thread's own and needs no lock, but the
  // list is shared and does.
  settings::install_exception_hook([](std::string_view source, std::string_view reason) {
    last_reason = std::string(reason);
    std::lock_guard lock(exceptions_mutex);
    recorded_exceptions.push_back(json::Array{std::string(source), std::string(reason)});
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    // An empty line gets no reply, so a caller that counts replies must not count it.
    if (line.empty()) continue;
    json::Value reply;
    // Read as the shell's bridge reads the page's text.
    auto request = json::parse_json_text(line, {.negative_zero_signed = true});
    // Text that is not JSON is answered with an error, and the loop goes on to the next line.
    if (!request) {
      reply = error_reply(AppError::invalid_json(request.error()));
    } else {
      reply = handle(session, *request);
    }
    std::string text = json::py_json_dumps(reply, {});
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed after each reply, since output to a pipe is buffered and a caller waiting for the
    // answer before its next request would wait forever.
    std::fflush(stdout);
  }
  DriveContext context{session.api, session.clock.get(), session.stand_ins, session.ops};
  // The scheduler, monitors and holders that operations started are ended here, while the session
  // they work on still exists.
  finish_drive(context);
  return 0;
}

}  // namespace tarvel::tools
