/*
 * Plays scripted behaviours in place of the desktop API's neighbours and records how they were
 * called. StandIns holds the script, the seed and the record; the fakes for backend,
 * configuration, rights, commit, handlers and shell are thin layers that ask it by operation name
 * and supply a neutral answer when nothing is scripted. desktop_api_on_stand_ins puts these into
 * an environment, swaps chosen ones for the real parts, composes the state object, then sets its
 * dispatch and handlers and applies the seed last. The seed's "engine" object doubles as the fake
 * backend's memory, so a successful start shows in later questions.
 */
#include "desktop/api/testing/stand_ins.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/json/py_text.h"
#include "common/json/reader.h"
#include "common/log/log.h"
#include "common/sys/app_clock.h"
#include "desktop/api/door/app_switches.h"
#include "desktop/api/door/composition.h"
#include "desktop/api/state/check_helpers.h"
#include "desktop/api/browser/chrome_shortcut_state.h"
#include "desktop/api/state/commit.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/door/dispatch.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/testing/real_slots.h"
#include "desktop/api/checks/recovery_check.h"
#include "desktop/api/checks/route_checks.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/api/testing/system_stand_ins.h"
#include "desktop/api/jobs/watchdog.h"
#include "desktop/clients/check_progress.h"
#include "desktop/clients/open_locations.h"
#include "desktop/platform/elevation.h"
#include "common/sys/file_stamp.h"
#include "desktop/settings/settings_store.h"

namespace tarvel::api {

using settings::AppError;
using settings::ErrorCode;

namespace {

json::Value read_script(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return json::Object{};
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json::parse_json_text(text.str());
  if (!parsed || !parsed->is_object()) return json::Object{};
  return std::move(*parsed);
}

// Returns a copy, and an empty object when the member is absent or of another kind, so callers
// need no check of their own.
json::Object object_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.get(key);
  return member != nullptr && member->is_object() ? member->as_object() : json::Object{};
}

// The fakes hold the state object weakly, since that object owns them in turn. The strong pointer
// returned here keeps it alive for the rest of the caller's work.
std::shared_ptr<DesktopApi> upgrade(const std::weak_ptr<DesktopApi>& api) {
  auto strong = api.lock();
  if (!strong) fatal("the desktop state is gone while a stand-in still runs");
  return strong;
}

}  // namespace

// Turns a scripted pair into an AppError: ["io", "disk full"] becomes an io_error with the text
// "disk full". The unexpected string describes a mistake in the script itself, such as a third
// element or an unknown kind; play turns that into an internal error, so the mistake shows up in
// the test.
std::expected<AppError, std::string> stand_in_error(const json::Value& pair) {
  const json::Array* items = pair.if_array();
  if (items == nullptr || items->size() != 2 || !(*items)[0].is_string() || !(*items)[1].is_string()) {
    return std::unexpected("an error is [KIND, TEXT]");
  }
  static const std::map<std::string, ErrorCode, std::less<>> kinds = {
      {"refused", ErrorCode::action_refused}, {"io", ErrorCode::io_error},
      {"permission_denied", ErrorCode::permission_denied}, {"invalid_json", ErrorCode::invalid_json},
      {"internal", ErrorCode::internal_error}};
  auto kind = kinds.find((*items)[0].as_string());
  if (kind == kinds.end()) return std::unexpected("unknown error kind " + (*items)[0].as_string());
  return AppError{kind->second, (*items)[1].as_string()};
}

// The seed is taken from the file once, here. Behaviours are read from the file again at each
// question, so a later edit of the file changes the behaviours but not the seed.
StandIns::StandIns(std::optional<std::filesystem::path> script, std::optional<std::filesystem::path> calls_file)
    : script_file_(std::move(script)), calls_file_(std::move(calls_file)) {
  seed_ = object_member(script_now(), "seed");
}

// The seed is copied out of the script; from then on seed_ is the copy that changes, and the one
// inside memory_script_ stays as given.
StandIns::StandIns(json::Value script) : memory_script_(std::move(script)) {
  seed_ = object_member(memory_script_, "seed");
}

// Builds the script in force: the file or the in-memory script, with the overrides laid over it.
// An override without a value removes the operation. Apart from the constructor, callers hold
// mutex_, because overrides_ is read here without a lock.
json::Value StandIns::script_now() {
  json::Value script = script_file_ ? read_script(*script_file_) : memory_script_;
  if (!script.is_object()) script = json::Object{};
  for (const auto& [name, value] : overrides_) {
    if (value) {
      script.as_object().set(name, *value);
    } else {
      script.as_object().erase(name);
    }
  }
  return script;
}

// Returns a copy because the script it looks into is a local. A null member counts as not
// scripted. The caller holds mutex_.
std::optional<json::Value> StandIns::member_now(std::string_view op) {
  json::Value script = script_now();
  const json::Value* member = script.get(op);
  if (member == nullptr || member->is_null()) return std::nullopt;
  return *member;
}

// Members other than "seed" become overrides that outlast later reads of the script file; a null
// value hides the operation until another change names it. Members of "seed" are merged into the
// current seed and leave the rest of it alone.
void StandIns::set(const json::Object& changes) {
  std::lock_guard lock(mutex_);
  for (const auto& change : changes) {
    if (change.key != "seed") {
      overrides_[change.key] = change.value.is_null() ? std::nullopt : std::optional<json::Value>(change.value);
      continue;
    }
    const json::Object* seed = change.value.if_object();
    if (seed == nullptr) continue;
    for (const auto& member : *seed) {
      // Looked up afresh for each member, as an earlier member of the same change may have added
      // or replaced the engine object.
      json::Value* engine = seed_.find("engine");
      if (member.key == "engine" && member.value.is_object() && engine != nullptr && engine->is_object()) {
        // The engine is merged field by field: a change of {"engine": {"core_running": true}}
        // keeps a "system_proxy" noted earlier. Without this case the backend's whole memory would
        // be replaced.
        for (const auto& field : member.value.as_object()) engine->as_object().set(field.key, field.value);
      } else {
        seed_.set(member.key, member.value);
      }
    }
  }
}

// Returned by value under the lock, so the caller can walk it while other threads change the seed.
json::Object StandIns::seed() {
  std::lock_guard lock(mutex_);
  return seed_;
}

// An absent member and a null one look the same to the caller.
json::Value StandIns::seed_member(std::string_view name) {
  std::lock_guard lock(mutex_);
  const json::Value* member = seed_.find(name);
  return member != nullptr ? *member : json::Value();
}

void StandIns::set_seed_member(std::string name, json::Value value) {
  std::lock_guard lock(mutex_);
  seed_.set(std::move(name), std::move(value));
}

// Reads from the engine object inside the seed, and gives null when either the object or the
// member is missing.
json::Value StandIns::engine_member(std::string_view name) {
  std::lock_guard lock(mutex_);
  const json::Value* engine = seed_.find("engine");
  const json::Value* member = engine != nullptr ? engine->get(name) : nullptr;
  return member != nullptr ? *member : json::Value();
}

void StandIns::set_engine_member(std::string name, json::Value value) {
  std::lock_guard lock(mutex_);
  json::Value* engine = seed_.find("engine");
  // Creates the engine object on first use, and replaces one that is no object, so the write below
  // has a place to go.
  if (engine == nullptr || !engine->is_object()) engine = &seed_.set("engine", json::Object{});
  engine->as_object().set(std::move(name), std::move(value));
}

// Replaces the former listener. A call that has already copied the old one may still run it once
// after this returns.
void StandIns::set_listener(std::function<void(std::string_view op, const json::Array& args)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void StandIns::record(std::string_view op, json::Array args) { record(op, std::move(args), json::Object{}); }

// Measured on the steady clock from the making of this object, so changes of the system time do
// not distort it.
std::int64_t StandIns::elapsed_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made_).count();
}

void StandIns::record(std::string_view op, json::Array args, json::Object extra) {
  json::Value entry = json::Object{{"op", std::string(op)}, {"args", std::move(args)}};
  // The extra members are placed next to op and args in the stored entry, as with the "at" times
  // of a route check.
  for (auto& member : extra) entry.as_object().push_back(member.key, std::move(member.value));
  std::function<void(std::string_view, const json::Array&)> listener;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called outside it, so that a listener may itself use this object;
    // calling it with mutex_ held would deadlock. It runs before the entry is stored, so
    // take_calls from inside the listener does not yet return the call.
    listener = listener_;
  }
  if (listener) listener(op, entry.get("args")->as_array());
  std::lock_guard lock(mutex_);
  if (calls_file_) {
    // The line for the file has a time, the operation and its arguments, but none of the extra
    // members. It is written with the lock held, so lines from parallel calls do not mix.
    json::Value line = json::Object{{"t", unix_time_now()}, {"op", *entry.get("op")}, {"args", *entry.get("args")}};
    // Opened in append mode for each line and closed at the end of this block, so a reader in
    // another process finds the line as soon as the call is recorded.
    std::ofstream out(*calls_file_, std::ios::app | std::ios::binary);
    out << json::py_json_dumps(line, {}) << '\n';
  }
  calls_.push_back(std::move(entry));
}

json::Array StandIns::take_calls() {
  std::lock_guard lock(mutex_);
  // Hands over the record and leaves an empty one, so two takes in a row do not return the same
  // call twice.
  return std::exchange(calls_, json::Array{});
}

// Looks without playing: a list of behaviours does not advance. Any non-null member counts,
// whatever its shape.
bool StandIns::scripted(std::string_view op) {
  std::lock_guard lock(mutex_);
  return member_now(op).has_value();
}

Played StandIns::call(std::string_view op, json::Array args, std::string_view key) {
  // Recorded before it is played, so that a behaviour that sleeps or throws has still left its
  // entry.
  record(op, std::move(args));
  return play(op, key);
}

// Finds the behaviour of an operation and carries it out. The lookup and the list position are
// handled under the lock; the sleep and the result come after it is released. `scripted` is true
// when a value or an error was given, and the callers use it to choose between the script's answer
// and their neutral one.
Played StandIns::play(std::string_view op, std::string_view key) {
  json::Value behaviour;
  {
    std::lock_guard lock(mutex_);
    auto member = member_now(op);
    std::string progress_key(op);
    // A member {"by": {...}} selects by key, with "*" for keys not named. For {"by": {"a": X, "*":
    // Y}} the key "a" plays X and "b" plays Y; without "*" the key "b" would be unscripted.
    if (member && member->is_object() && member->get("by") != nullptr) {
      const json::Value& by = *member->get("by");
      const json::Value* chosen = by.get(key);
      if (chosen == nullptr) chosen = by.get("*");
      // The position is kept for each operation and key, so two keys that both fall back to the
      // same "*" list still walk through it separately.
      progress_key.append("\n").append(key);
      member = chosen != nullptr ? std::optional<json::Value>(*chosen) : std::nullopt;
    }
    if (member && member->is_array()) {
      Progress& progress = progress_[progress_key];
      // A list that differs from the one last played starts again at its first entry, so a changed
      // script does not continue at the old position.
      if (!(progress.member == *member)) progress = Progress{*member, 0};
      const json::Array& list = member->as_array();
      // The last entry repeats: a list [A, B] plays A, B, B and so on. An empty list leaves the
      // behaviour null, which ends as unscripted.
      if (!list.empty()) behaviour = list[std::min(progress.next, list.size() - 1)];
      ++progress.next;
    } else if (member) {
      behaviour = *member;
    }
  }
  if (!behaviour.is_object()) return Played{false, json::Value()};
  // The sleep happens without the lock, so other threads can go on calling meanwhile. A behaviour
  // with nothing but sleep_ms waits and then counts as unscripted, which delays the neutral
  // answer.
  if (const json::Value* sleep = behaviour.get("sleep_ms"); sleep != nullptr && sleep->is_number()) {
    double ms = sleep->is_double() ? sleep->as_double() : sleep->is_u64() ? double(sleep->as_u64()) : 0.0;
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
  }
  // Order of precedence: a value wins over an error, and an error over a panic. A value of null
  // still counts as scripted.
  if (const json::Value* value = behaviour.get("value")) return Played{true, *value};
  if (const json::Value* error = behaviour.get("error")) {
    auto parsed = stand_in_error(*error);
    if (!parsed) return Played{true, std::unexpected(AppError::internal(parsed.error()))};
    return Played{true, std::unexpected(*parsed)};
  }
  // Thrown rather than returned, so a test can see how the callers cope with an exception. Text is
  // used as it is, other values in their display form.
  if (const json::Value* panic = behaviour.get("panic")) {
    throw std::runtime_error(panic->is_string() ? panic->as_string() : display_text(*panic));
  }
  return Played{false, json::Value()};
}

// ---- FakeBackend --------------------------------------------------------------------------

json::Value FakeBackend::question(std::string_view op, std::string_view member, json::Value fallback) {
  // Played but not recorded, so polling the backend's state does not fill the list of calls.
  Played played = stand_ins_->play(op);
  // A scripted error is passed over here, since a question has no way to fail; the engine's seeded
  // member answers instead, and after it the fallback.
  if (played.scripted && played.result) return *played.result;
  json::Value seeded = stand_ins_->engine_member(member);
  return seeded.is_null() ? fallback : seeded;
}

// Records and plays an action that yields no data. A scripted value means success whatever it
// holds; just an error makes the operation fail. The callers update the engine members after this
// returns, so that a failed action leaves them untouched.
std::expected<void, AppError> FakeBackend::operation(std::string_view op, json::Array args) {
  Played played = stand_ins_->call(op, std::move(args));
  if (!played.result) return std::unexpected(played.result.error());
  return {};
}

bool FakeBackend::core_running() { return question("core_running", "core_running", false).truthy(); }
bool FakeBackend::core_exited() { return question("core_exited", "core_exited", false).truthy(); }
std::optional<std::int32_t> FakeBackend::core_exit_code() {
  // Signed and unsigned values are both accepted, so a script can give 1 as well as -1. Null or
  // any other kind means that no exit code is known.
  json::Value code = question("core_exit_code", "core_exit_code", nullptr);
  if (code.is_u64()) return static_cast<std::int32_t>(code.as_u64());
  if (code.is_i64()) return static_cast<std::int32_t>(code.as_i64());
  return std::nullopt;
}
void FakeBackend::poll_core_log() {}

// On success the engine remembers that the core runs and with which settings; core_running and
// last_start_request answer from that. On failure both keep their earlier values, as if nothing
// had been started.
std::expected<void, AppError> FakeBackend::start(const json::Value& settings) {
  auto done = operation("start", {settings});
  if (!done) return done;
  stand_ins_->set_engine_member("core_running", true);
  stand_ins_->set_engine_member("last_start_request", settings);
  return {};
}

// Same effects as start, but under a separate operation name, so a test can script the two apart
// and tell which one was used.
std::expected<void, AppError> FakeBackend::start_keep_proxy(const json::Value& settings) {
  auto done = operation("start_keep_proxy", {settings});
  if (!done) return done;
  stand_ins_->set_engine_member("core_running", true);
  stand_ins_->set_engine_member("last_start_request", settings);
  return {};
}

std::expected<void, AppError> FakeBackend::stop() {
  auto done = operation("stop", {});
  // The last start request is kept after a stop, so it can still be read while the core is down.
  if (done) stand_ins_->set_engine_member("core_running", false);
  return done;
}

std::expected<void, AppError> FakeBackend::stop_keep_proxy() {
  auto done = operation("stop_keep_proxy", {});
  if (done) stand_ins_->set_engine_member("core_running", false);
  return done;
}

std::expected<void, AppError> FakeBackend::restart() {
  auto done = operation("restart", {});
  // Marks the core as running without touching the last start request, since a restart is given no
  // settings.
  if (done) stand_ins_->set_engine_member("core_running", true);
  return done;
}

std::optional<json::Value> FakeBackend::last_start_request() {
  json::Value request = stand_ins_->engine_member("last_start_request");
  if (request.is_null()) return std::nullopt;
  return request;
}

// Recorded but not played, so a script cannot make it fail. The settings are copied into the
// record first and moved into the engine member afterwards.
void FakeBackend::set_last_start_request(json::Value settings) {
  stand_ins_->record("set_last_start_request", {settings});
  stand_ins_->set_engine_member("last_start_request", std::move(settings));
}

std::optional<core::ControllerEndpoint> FakeBackend::controller_endpoint() {
  // The endpoint exists while core_running answers true, so a scripted or seeded stop of the core
  // makes it disappear as well.
  if (!core_running()) return std::nullopt;
  return core::ControllerEndpoint{"stand-in", std::uint16_t{9090}};
}

bool FakeBackend::app_binding_active() { return question("app_binding_active", "app_binding_active", false).truthy(); }
bool FakeBackend::captures_all() { return question("captures_all", "captures_all", false).truthy(); }
bool FakeBackend::manages_system_proxy() { return true; }

std::optional<std::uint32_t> FakeBackend::core_pid() {
  // Any value that is not an unsigned number, null included, means that there is no process id.
  json::Value pid = question("core_pid", "core_pid", nullptr);
  if (pid.is_u64()) return static_cast<std::uint32_t>(pid.as_u64());
  return std::nullopt;
}

std::shared_ptr<core::ServiceCoreSession> FakeBackend::service_session() {
  // The monitors and the session have a mutex of their own. The shared pointer is copied out under
  // it, so the caller's object stays alive if a new one is set meanwhile.
  std::lock_guard lock(monitors_mutex_);
  return service_session_;
}
std::shared_ptr<core::ExitMonitorState> FakeBackend::exit_monitor_state() {
  std::lock_guard lock(monitors_mutex_);
  return exit_monitor_;
}

std::shared_ptr<core::ClaudeMonitorState> FakeBackend::claude_monitor_state() {
  std::lock_guard lock(monitors_mutex_);
  return claude_monitor_;
}

void FakeBackend::set_monitor_states(std::shared_ptr<core::ExitMonitorState> exit_monitor,
                                     std::shared_ptr<core::ClaudeMonitorState> claude_monitor) {
  // Both are replaced under one lock. A reader fetches them with two separate calls, though, and
  // may get one from before and one from after the change.
  std::lock_guard lock(monitors_mutex_);
  exit_monitor_ = std::move(exit_monitor);
  claude_monitor_ = std::move(claude_monitor);
}

void FakeBackend::set_service_session(std::shared_ptr<core::ServiceCoreSession> session) {
  std::lock_guard lock(monitors_mutex_);
  service_session_ = std::move(session);
}

std::optional<std::string> FakeBackend::route_fuse_text(std::string_view) { return std::nullopt; }
core::RoutePicks FakeBackend::route_picks() { return question("route_picks", "route_picks", nullptr); }

std::expected<std::string, AppError> FakeBackend::check_system_proxy() {
  // A question, so not recorded; a script can still make it fail or answer.
  Played played = stand_ins_->play("check_system_proxy");
  if (!played.result) return std::unexpected(played.result.error());
  if (played.scripted && played.result->is_string()) return played.result->as_string();
  json::Value applied = stand_ins_->engine_member("system_proxy");
  return applied.is_string() ? applied.as_string() : std::string();
}

std::expected<void, AppError> FakeBackend::apply_system_proxy(std::optional<std::uint16_t> port) {
  auto done = operation("apply_system_proxy", {port ? json::Value(*port) : json::Value()});
  // A call without a port is recorded with null and leaves the noted address as it was.
  if (done && port) stand_ins_->set_engine_member("system_proxy", "127.0.0.1:" + std::to_string(*port));
  return done;
}

std::expected<void, AppError> FakeBackend::restore_system_proxy() {
  auto done = operation("restore_system_proxy", {});
  // Changed on success alone, so after a failed restore check_system_proxy still reports the
  // address that was applied.
  if (done) stand_ins_->set_engine_member("system_proxy", "");
  return done;
}

std::expected<void, AppError> FakeBackend::switch_exit(const json::Value& current, const json::Value& target,
                                                        bool rollback) {
  auto done = operation("switch_exit", {current, target, rollback});
  // A successful switch makes the target the last start request, so later questions see the new
  // exit's settings. The rollback flag has no effect of its own beyond the record.
  if (done) stand_ins_->set_engine_member("last_start_request", target);
  return done;
}

std::expected<void, AppError> FakeBackend::apply_route_runtime(const json::Value& settings, const json::Value& config) {
  return operation("apply_route_runtime", {settings, config});
}

std::expected<void, AppError> FakeBackend::flush_core_dns(std::string_view member) {
  return operation("flush_core_dns", {std::string(member)});
}

std::expected<core::AppBindingCounts, AppError> FakeBackend::check_app_bindings(const json::Value& settings,
                                                                                 std::size_t position) {
  Played played = stand_ins_->call("check_app_bindings", {settings, json::Value(position)});
  if (!played.result) return std::unexpected(played.result.error());
  core::AppBindingCounts counts;
  // Expects a pair of unsigned counts: [3, 1] gives 3 on the route and 1 off it. An element of
  // another kind, or a value that is no pair, leaves the default counts in place.
  if (const json::Array* pair = played.result->if_array(); pair != nullptr && pair->size() == 2) {
    if ((*pair)[0].is_u64()) counts.on_route = (*pair)[0].as_u64();
    if ((*pair)[1].is_u64()) counts.off_route = (*pair)[1].as_u64();
  }
  return counts;
}

bool FakeBackend::system_proxy_check_available() { return true; }

// ---- configuration requests ------------------------------------------------------------------

json::Value neutral_core_config(const json::Value& settings) {
  // Builds a simple configuration that still changes with the settings, so that callers comparing
  // two configurations see a difference where routes or nodes differ.
  json::Array routes;
  if (const json::Value* list = settings.get("routes"); list != nullptr && list->is_array()) {
    // Each route is copied, so dropping its name does not alter the caller's settings. Without the
    // name, two settings that differ just in a route's name give the same configuration.
    for (json::Value route : list->as_array()) {
      if (route.is_object()) route.as_object().erase("name");
      routes.push_back(std::move(route));
    }
  }
  json::Object nodes;
  if (const json::Value* all = settings.get("nodes"); all != nullptr && all->is_object()) {
    for (const auto& member : all->as_object()) {
      json::Value node = member.value;
      // Removed for the same reason as the route names: a change inside this member alone leaves
      // the configuration equal. The node's key is kept.
      if (node.is_object()) node.as_object().erase("_tarvel");
      nodes.push_back(member.key, std::move(node));
    }
  }
  return json::Object{{"proxy-groups", json::Array{json::Object{{"name", "tarvel-dns"}}}},
                      {"routes", std::move(routes)},
                      {"nodes", std::move(nodes)}};
}

std::expected<json::Value, AppError> FakeConfigCalls::generate_core_config(const json::Value& settings,
                                                                           bool diagnostic) {
  Played played = stand_ins_->call("generate_core_config", {settings, diagnostic});
  // Three sources in order: the script, then the real generator if one was given, then the neutral
  // configuration. A scripted error is returned too, without asking the real one.
  if (played.scripted) return played.result;
  if (real_) return real_->generate_core_config(settings, diagnostic);
  return neutral_core_config(settings);
}

std::expected<json::Value, AppError> FakeConfigCalls::request_core_config(std::string_view op,
                                                                          const json::Value& settings,
                                                                          const json::Object& extra) {
  // The requested operation serves also as the key, so a script can answer each one through "by".
  // With neither a script nor a real generator the result is null.
  Played played = stand_ins_->call("request_core_config", {std::string(op), settings, extra}, op);
  if (!played.scripted && real_) return real_->request_core_config(op, settings, extra);
  return played.result;
}

// ---- rights --------------------------------------------------------------------------------------

bool FakeCaptureRights::is_user_an_admin() { return stand_ins_->seed_member("admin").truthy(); }

std::string FakeCaptureRights::tun_service_state() {
  json::Value state = stand_ins_->seed_member("tun_service_state");
  // Anything but a string in the seed, including no entry, reads as "missing".
  return state.is_string() ? state.as_string() : "missing";
}

// ---- commit --------------------------------------------------------------------------------------

std::expected<void, AppError> CommitStandIn::commit_settings(json::Value document, bool reset_route_health,
                                                             bool backup) {
  // Recorded and played before anything is touched, so a scripted error leaves the file, the
  // settings in memory and the revision as they were.
  Played played = stand_ins_->call("commit_settings", {document, reset_route_health, backup});
  if (!played.result) return std::unexpected(played.result.error());
  auto api = upgrade(api_);
  {
    std::lock_guard state(api->app_state_lock);
    // Saved to disk first and put in place in memory second, all under app_state_lock. A failed
    // save thus returns with the old settings still in force, and other holders of the lock do not
    // see a state between the two.
    if (auto saved = settings::save_settings(document, backup); !saved) {
      return std::unexpected(saved.error().app_error());
    }
    api->replace_settings(std::move(document));
    api->config_revision.fetch_add(1);
    if (reset_route_health) {
      // The generation rises and the health records are emptied while the state lock is still
      // held, so nobody holding that lock sees the new settings together with the old generation.
      api->route_generation.fetch_add(1);
      std::lock_guard lock(api->route_health_mutex);
      api->route_health.clear();
    }
  }
  // Announced after the lock is released, so that a listener may take app_state_lock itself.
  api->notify_changed();
  return {};
}

std::expected<json::Value, AppError> CommitStandIn::commit_from_action(json::Value document, std::string_view status,
                                                                       bool force) {
  auto api = upgrade(api_);
  // The defaults are filled in before the check and the commit, so they become part of the saved
  // document.
  reset_all_smart_routing_defaults(document);
  // Read once, before the commit, so the check on routes and the decision about capture below rest
  // on the same answer.
  bool running = api->backend().core_running();
  const json::Value* routes = document.get("routes");
  if (running && (routes == nullptr || !routes->is_array() || routes->as_array().empty())) {
    return std::unexpected(AppError::refused("运行中至少需要保留一条链路，请先停止再修改。"));
  }
  // Taken now because the document is moved into the commit on the next line.
  bool capture = json::truthy(document.get("app_capture"));
  if (auto committed = commit_settings(std::move(document), true, true); !committed) {
    return std::unexpected(committed.error());
  }
  // Resets the time of the last health check, since the results belonging to the former settings
  // were cleared with the commit.
  api->last_health_check.store(sys::kNever);
  // The settings are already saved at this point; what follows just decides the message. With
  // capture on, the rights missing and the core running, the answer is either a detail text or
  // elevation_required, depending on whether a relaunch can be offered. With the core stopped and
  // force false, the plain status is set and null returned.
  if ((force || running) && capture && !api->can_capture_apps()) {
    if (!api->offers_elevated_relaunch()) {
      api->dispatch().set_status_message(std::string(kCaptureSavedForTunService));
      return json::Value(json::Object{{"detail", std::string(kCaptureSavedForTunService)}});
    }
    api->dispatch().set_status_message("应用接管已保存，需要以管理员身份重新启动后生效。");
    return json::Value(json::Object{{"elevation_required", true}});
  }
  api->dispatch().set_status_message(std::string(status));
  return json::Value();
}

std::expected<std::optional<json::Value>, AppError> CommitStandIn::verify_route_groups(json::Value document,
                                                                                       std::string_view status) {
  auto api = upgrade(api_);
  // While the core runs, nothing is committed and the document goes back to the caller for the
  // further steps. When it is stopped, the document is committed here and the empty optional says
  // that nothing is left to do.
  if (api->backend().core_running()) return std::optional<json::Value>(std::move(document));
  if (auto committed = commit_settings(std::move(document), true, true); !committed) {
    return std::unexpected(committed.error());
  }
  api->last_health_check.store(sys::kNever);
  api->dispatch().set_status_message(std::string(status));
  return std::optional<json::Value>();
}

// ---- handlers and restart registration ------------------------------------------------------------

ActionHandlers::Result StandInHandlers::play(std::string_view name, bool takes_payload, const json::Value& payload) {
  // Handlers without a payload are recorded with an empty argument list instead of null, so the
  // record shows the difference.
  Played played = stand_ins_->call(name, takes_payload ? json::Array{payload} : json::Array{});
  if (played.scripted) return played.result;
  // These two answer in an {"ok", "value"} envelope, so their neutral result needs that shape; a
  // bare null serves for the other handlers.
  if (name == "check_routes_health" || name == "check_exit_mismatch") {
    return json::Value(json::Object{{"ok", true}, {"value", nullptr}});
  }
  return json::Value();
}

bool StandInHandlers::runs_real(std::string_view name) {
  // Names in always_real_ run for real even when the script mentions them. Those in real_ give way
  // to a script, so a test can replace a handler that is real by default just by scripting it.
  return always_real_.contains(name) || (real_.contains(name) && !stand_ins_->scripted(name));
}

#define TARVEL_STAND_IN_HANDLER(name, takes_payload)                                          \
  ActionHandlers::Result StandInHandlers::name(DesktopApi& api, const json::Value& payload) { \
    if (runs_real(#name)) return ActionHandlers::name(api, payload);                          \
    return play(#name, takes_payload, payload);                                               \
  }
TARVEL_ACTION_HANDLERS(TARVEL_STAND_IN_HANDLER)
#undef TARVEL_STAND_IN_HANDLER

ActionHandlers::Result StandInHandlers::start_node_tests(DesktopApi& api, const json::Value& nodes,
                                                         const json::Value& names) {
  // Written out by hand because it takes two values where the handlers of the list take one
  // payload; the order of decisions is the same.
  if (runs_real("start_node_tests")) return ActionHandlers::start_node_tests(api, nodes, names);
  Played played = stand_ins_->call("start_node_tests", json::Array{nodes, names});
  if (played.scripted) return played.result;
  return json::Value();
}

// Records the mode and keeps it as the last one, as the caller expects after a registration, while
// the operating system is not told anything.
void FakeRestartRegistrar::register_restart(RestartRegistration& registration, const RestartMode& mode) {
  stand_ins_->record("register_restart", {restart_mode_value(mode)});
  registration.last_mode = mode;
}

// Reads the mode out of a seed. "Idle" and "Tray" both give the tray mode, {"Start":
// {"resume_proxy": true, "resume_app_capture": false}} gives start(true, false), and {"TrayTun":
// {"with_proxy": true}} gives tray_tun(true). Other values give nothing, and apply_seed then
// leaves the registration alone.
std::optional<RestartMode> restart_mode_from_value(const json::Value& value) {
  if (value.is_string() && (value.as_string() == "Idle" || value.as_string() == "Tray")) return RestartMode::tray();
  if (const json::Value* start = value.get("Start")) {
    return RestartMode::start(json::truthy(start->get("resume_proxy")), json::truthy(start->get("resume_app_capture")));
  }
  if (const json::Value* tun = value.get("TrayTun")) return RestartMode::tray_tun(json::truthy(tun->get("with_proxy")));
  return std::nullopt;
}

// ---- shell ----------------------------------------------------------------------------------------

namespace {

// {"dialog": KIND, "title": T, "filters": [[NAME, [EXT, ...]], ...], "file_name": F}
json::Value dialog_options_value(std::string_view kind, const settings::FileDialogRequest& options) {
  // Title and file name stay in the record as null when absent, whereas start_folder below is
  // added just when it is set.
  auto optional_text = [](const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); };
  json::Array filters;
  for (const auto& filter : options.filters) {
    json::Array extensions;
    for (const auto& extension : filter.extensions) extensions.emplace_back(extension);
    filters.push_back(json::Array{filter.name, std::move(extensions)});
  }
  json::Object request{{"dialog", std::string(kind)},
                       {"title", optional_text(options.title)},
                       {"filters", std::move(filters)},
                       {"file_name", optional_text(options.file_name)}};
  if (options.start_folder) request.push_back("start_folder", options.start_folder->string());
  return request;
}

std::optional<std::filesystem::path> dialog_answer(const Played& played) {
  // A string is the chosen path. An error, null or any other value reads as no choice, so an
  // unscripted dialog behaves like one that was closed.
  if (played.result && played.result->is_string()) return std::filesystem::path(played.result->as_string());
  return std::nullopt;
}

}  // namespace

void RecordingShell::push_ui_event(std::string_view name, const json::Value& detail) {
  stand_ins_->record("page_event", {std::string(name), detail});
}

std::optional<std::filesystem::path> RecordingShell::save_file_dialog(const settings::FileDialogRequest& options) {
  return dialog_answer(stand_ins_->call("save_file_dialog", {dialog_options_value("save", options)}));
}

std::optional<std::filesystem::path> RecordingShell::open_file_dialog(const settings::FileDialogRequest& options) {
  return dialog_answer(stand_ins_->call("open_file_dialog", {dialog_options_value("open", options)}));
}

std::expected<std::optional<std::filesystem::path>, std::string> RecordingShell::pick_chrome_shortcut() {
  Played played = stand_ins_->call("pick_chrome_shortcut", {});
  // This dialog can report a failure, so a scripted error is passed on as text here, while for the
  // other two it counts as no choice.
  if (!played.result) return std::unexpected(played.result.error().message);
  return dialog_answer(played);
}

// Recorded and nothing more: the test process neither quits nor restarts, and the test looks for
// the entry instead.
void RecordingShell::quit_request() { stand_ins_->record("quit_request", {}); }
void RecordingShell::restart_request(bool resume_proxy) { stand_ins_->record("restart_request", {resume_proxy}); }
void RecordingShell::show_alert(std::string_view text) { stand_ins_->record("show_alert", {std::string(text)}); }

// ---- assembly --------------------------------------------------------------------------------------

std::expected<json::Value, AppError> FakeGuardLink::call(std::string_view op,
                                                        const std::optional<json::Value>& payload) {
  // The operation's own name is the key into the script, so a test scripts a service call under
  // the name it is sent with. A missing payload is recorded as null.
  Played played = stand_ins_->call(op, {payload ? *payload : json::Value()});
  return played.result;
}

namespace {

// {"revision", FLAG, "document"} of a seed into a test state.
template <class State, class Flag>
void seed_test_state(const json::Value& seed, State& state, Flag State::*flag, std::string_view flag_name) {
  // The flag is given as a pointer to member because the two test states name theirs differently,
  // "cancel" and "stop". Absent members keep their values, and those given are set under one lock.
  if (!seed.is_object()) return;
  std::lock_guard lock(state.mutex);
  if (const json::Value* revision = seed.get("revision"); revision != nullptr && revision->is_u64()) {
    state.revision = revision->as_u64();
  }
  if (const json::Value* value = seed.get(flag_name)) state.*flag = value->truthy();
  if (const json::Value* document = seed.get("document")) state.document = *document;
}

}  // namespace

// Puts the seed's members into the state object. Most fields are guarded by their own mutex, which
// is held for just that assignment. A member that is absent or of the wrong kind leaves the field
// as it was, so this can also be used with a partial seed.
void apply_seed(DesktopApi& api, StandIns& stand_ins, const json::Object& seed) {
  auto member_of = [](const json::Object& from, std::string_view name) {
    const json::Value* value = from.find(name);
    return value != nullptr ? *value : json::Value();
  };
  if (auto mode = restart_mode_from_value(member_of(seed, "restart_mode"))) {
    std::lock_guard lock(api.restart_registration_mutex);
    api.restart_registration = RestartRegistration{};
    api.restart_registration->last_mode = *mode;
  }
  if (member_of(seed, "shell").truthy()) {
    api.set_event_emitter(std::make_shared<RecordingShell>(stand_ins.shared_from_this()));
  }

  // Kept in a local because the pointer from if_array refers into it.
  json::Value restarts_seed = member_of(seed, "auto_restarts");
  if (const json::Array* restarts = restarts_seed.if_array()) {
    std::lock_guard lock(api.auto_restarts_mutex);
    api.auto_restarts.clear();
    for (const auto& time : *restarts) {
      // Times may be written as fractions or as whole numbers, so 12.5 and 12 are both taken;
      // entries of other kinds are skipped. The former list is emptied first.
      if (time.is_double()) api.auto_restarts.push_back(time.as_double());
      if (time.is_u64()) api.auto_restarts.push_back(static_cast<double>(time.as_u64()));
    }
  }
  if (json::Value last = member_of(seed, "last_health_check"); last.is_double() || last.is_u64()) {
    api.last_health_check.store(last.is_double() ? last.as_double() : static_cast<double>(last.as_u64()));
  }
  // Two names for the same field. If a seed has both, "system_guard" is applied second and stays.
  for (const char* name : {"guard_status_cache", "system_guard"}) {
    if (json::Value guard = member_of(seed, name); !guard.is_null()) {
      std::lock_guard lock(api.last_guard_status_mutex);
      api.last_guard_status = std::move(guard);
    }
  }
  if (json::Value health = member_of(seed, "health"); health.is_object()) {
    std::lock_guard lock(api.route_health_mutex);
    api.route_health = health.as_object();
  }
  if (json::Value reports = member_of(seed, "usage_reports"); reports.is_object()) {
    std::lock_guard lock(api.usage_reports_mutex);
    api.usage_reports = reports.as_object();
  }
  if (json::Value pending = member_of(seed, "pending_subscription_updates"); pending.is_array()) {
    std::lock_guard lock(api.pending_updates_mutex);
    api.pending_subscription_updates.clear();
    // A plain list of ids gets an empty object for each: ["a", "b"] becomes {"a": {}, "b": {}}.
    // The object form below gives each id its own content.
    for (const auto& id : pending.as_array()) api.pending_subscription_updates.set(display_text(id), json::Object{});
  } else if (pending.is_object()) {
    std::lock_guard lock(api.pending_updates_mutex);
    api.pending_subscription_updates = pending.as_object();  // id -> the held-back refresh
  }
  // A seeded check result belongs to the route running at the moment it is seeded.
  if (json::Value follow = member_of(seed, "chrome_follow_state"); !follow.is_null()) {
    // Asked before follow_mutex is taken, so that lock is not held during the call. With no
    // running route a default endpoint is stored.
    settings::RouteEndpoint endpoint = running_route_endpoint(api).value_or(settings::RouteEndpoint{});
    std::lock_guard lock(api.chrome.follow_mutex);
    api.chrome.follow = browser::ChromeFollowState{std::move(endpoint), std::move(follow)};
  }
  if (json::Value trace = member_of(seed, "network_trace_cache"); !trace.is_null()) {
    std::lock_guard lock(api.network_trace_cache_mutex);
    api.network_trace_cache = std::move(trace);
  }
  // Goes into the same field as "network_trace_cache" and is applied later, so it wins when a seed
  // has both.
  if (json::Value live = member_of(seed, "proxy_live"); !live.is_null()) {
    std::lock_guard lock(api.network_trace_cache_mutex);
    api.network_trace_cache = std::move(live);
  }
  if (json::Value config = member_of(seed, "proxy_config"); !config.is_null()) {
    std::lock_guard lock(api.proxy_config_mutex);
    api.proxy_config = std::move(config);
  }
  if (json::Value results = member_of(seed, "route_probe_results"); !results.is_null()) {
    std::lock_guard lock(api.route_probe_results_mutex);
    api.route_probe_results = std::move(results);
  }
  if (json::Value preferences = member_of(seed, "ui_preferences"); preferences.is_object()) {
    api.set_live_preferences(preferences.as_object());
  }
  if (json::Value cloud = member_of(seed, "cloud_status_cache"); cloud.is_object()) {
    std::lock_guard lock(api.cloud_status_mutex);
    // The seeded readings replace the whole cache. Each entry is made new and shared, so a holder
    // of an old entry keeps that one unchanged.
    api.cloud_status_cache.clear();
    for (const json::Member& m : cloud.as_object()) {
      auto entry = std::make_shared<CloudStatusEntry>();
      entry->reading = m.value;
      api.cloud_status_cache.emplace(m.key, std::move(entry));
    }
  }
  // Looked up directly, because here null has a meaning of its own: it clears the notice, while an
  // absent member leaves it as it is.
  if (const json::Value* offer = seed.find("startup_update")) {
    std::lock_guard lock(api.startup_update_mutex);
    api.startup_update = offer->is_null() ? std::nullopt : std::optional<json::Value>(*offer);
  }
  // The same shape is used for both jobs; just the state and the name of the flag differ.
  seed_test_state(member_of(seed, "node_tests"), *api.node_tests, &checks::NodeTestsState::cancel, "cancel");
  seed_test_state(member_of(seed, "exit_stability"), *api.exit_stability, &checks::ExitStabilityJob::stop,
                  "stop");
}

namespace {

// The local Claude scan: each step records itself and answers its behaviour; unscripted,
// the items pass through and the report lists them.
class StandInClaudeScan final : public clients::LocalClaudeScan {
 public:
  // The steps are chained by their fallbacks. Unscripted, the registry scan gives an empty list,
  // the browser step returns the registry it was given, the merge returns its items, and the
  // report wraps them. Scripting the first step alone is therefore enough to bring items into the
  // report.
  explicit StandInClaudeScan(std::shared_ptr<StandIns> stand_ins) : stand_ins_(std::move(stand_ins)) {}
  json::Value scan_claude_registry() override { return answer("scan_claude_registry", {}, json::Array{}); }
  json::Value read_default_browser() override { return answer("read_default_browser", {}, json::Value()); }
  json::Value scan_claude_browser_data(const json::Value& registry, const json::Value& browser, bool flag) override {
    return answer("scan_claude_browser_data", {registry, browser, flag}, registry);
  }
  // Each merged item {"id", "open": {"kind": "file" | "directory" | "apps" | "environment",
  // "path"}} becomes the place the opener shows for its id.
  json::Value merge_local_claude_items(json::Value items) override {
    // Copied before the items are moved into the recorded arguments, as the fallback needs them
    // too.
    json::Value fallback = items;
    json::Value merged = answer("merge_local_claude_items", {std::move(items)}, std::move(fallback));
    std::map<std::string, clients::OpenLocation, std::less<>> table;
    if (merged.is_array()) {
      for (const auto& item : merged.as_array()) {
        const json::Value* id = item.get("id");
        const json::Value* open = item.get("open");
        // An item without a text id or without an "open" object stays in the merged list but gets
        // no place to open.
        if (id == nullptr || !id->is_string() || open == nullptr || !open->is_object()) continue;
        json::Value kind = open->get("kind") != nullptr ? *open->get("kind") : json::Value();
        const json::Value* path = open->get("path");
        // Starts with the default kind, which "file" and unknown names keep. If two items share an
        // id, the later one replaces the earlier in the table.
        clients::OpenLocation location;
        if (kind == json::Value("directory")) location.kind = clients::OpenKind::directory;
        if (kind == json::Value("apps")) location.kind = clients::OpenKind::apps_settings;
        if (kind == json::Value("environment")) location.kind = clients::OpenKind::environment_variables;
        if (path != nullptr && path->is_string()) location.path = path->as_string();
        table[id->as_string()] = std::move(location);
      }
    }
    // The whole table is replaced even when it is empty, so places from an earlier scan cannot be
    // opened after a new one.
    clients::replace_open_locations(std::move(table));
    return merged;
  }
  json::Value build_local_claude_report(const json::Value& items) override {
    return answer("build_local_claude_report", {items}, json::Object{{"items", items}});
  }

 private:
  json::Value answer(std::string_view op, json::Array args, json::Value fallback) {
    Played played = stand_ins_->call(op, std::move(args));
    // These steps cannot report a failure, so a scripted error gives the fallback, just as no
    // script does.
    return played.scripted && played.result ? std::move(*played.result) : std::move(fallback);
  }
  std::shared_ptr<StandIns> stand_ins_;
};

// The other proxy program: the listening ports answer their behaviour's list (none
// unscripted); the location its {"config_path", "port", "secret"} or its error's text.
class StandInProxyFinder final : public imports::ProxySoftwareFinder {
 public:
  explicit StandInProxyFinder(std::shared_ptr<StandIns> stand_ins) : stand_ins_(std::move(stand_ins)) {}
  std::vector<std::uint16_t> listening_ports_of_process(std::uint32_t pid, std::optional<std::uint16_t> skip) override {
    Played played = stand_ins_->call("listening_ports_of_process",
                                     {json::Value::u64(pid), skip ? json::Value::u64(*skip) : json::Value()});
    std::vector<std::uint16_t> ports;
    if (played.result && played.result->is_array()) {
      for (const auto& port : played.result->as_array()) {
        // Entries that do not fit a port are dropped before the narrowing cast, which would
        // otherwise wrap: [7890, 70000] gives just 7890.
        if (port.is_u64() && port.as_u64() <= 65535) ports.push_back(static_cast<std::uint16_t>(port.as_u64()));
      }
    }
    return ports;
  }
  std::expected<imports::ProxySoftware, std::string> locate_proxy_software(
      std::optional<std::uint32_t> pid, const std::vector<std::uint16_t>& ports) override {
    json::Array listed;
    for (auto port : ports) listed.push_back(json::Value::u64(port));
    Played played = stand_ins_->call("locate_proxy_software",
                                     {pid ? json::Value::u64(*pid) : json::Value(), std::move(listed)});
    // An error and no script both end as a failure with a text: the script's own, or the fixed
    // message below that no program was found.
    if (!played.result) return std::unexpected(played.result.error().message);
    if (!played.scripted) return std::unexpected(std::string("没有找到代理软件的配置文件或控制接口。"));
    const json::Value& value = *played.result;
    imports::ProxySoftware software;
    // Each field is optional. What the script leaves out or gives in another kind keeps its
    // default, so a test can describe a program that has just a pipe or just a port.
    if (const json::Value* path = value.get("config_path"); path != nullptr && path->is_string()) {
      software.config_path = path->as_string();
    }
    if (const json::Value* port = value.get("port"); port != nullptr && port->is_u64() && port->as_u64() <= 65535) {
      software.address.tcp = fmt::format("127.0.0.1:{}", port->as_u64());
    }
    if (const json::Value* pipe = value.get("pipe"); pipe != nullptr && pipe->is_string()) {
      software.address.pipe_path = pipe->as_string();
    }
    if (const json::Value* secret = value.get("secret"); secret != nullptr && secret->is_string()) {
      software.secret = secret->as_string();
    }
    return software;
  }

 private:
  std::shared_ptr<StandIns> stand_ins_;
};

}  // namespace

namespace {

// The checks' neighbours. A route check plays its route's behaviour (keyed by name) only
// while its pass is valid, stores the value as the route's record, and is recorded with
// when it ran; a client check is keyed by client id, an exit view by source.
void install_check_stand_ins(DesktopApiEnvironment& environment, const std::shared_ptr<StandIns>& stand_ins) {
  environment.check_route = [stand_ins](const checks::HealthPass& pass, std::size_t, const json::Value& route) {
    // An outdated pass leaves no trace: it is neither played nor recorded, so it does not advance
    // a list of behaviours either.
    if (!pass.valid()) return;
    const json::Value* member = route.get("name");
    std::string name = member != nullptr && member->is_string() ? member->as_string() : std::string();
    bool manual = pass.batch.at({pass.generation, name});
    std::int64_t begun = stand_ins->elapsed_ms();
    // A function rather than a value, because the end time must be taken when the entry is
    // written. A check begun at 120 ms that sleeps 250 ms is recorded with "at" near [120, 370],
    // which lets a test see whether checks overlapped.
    auto ran = [&] {
      return json::Object{{"at", json::Array{json::Value(begun), json::Value(stand_ins->elapsed_ms())}}};
    };
    Played played;
    try {
      played = stand_ins->play("check_route", name);
    } catch (...) {
      // A scripted panic is recorded as well before it goes on to the caller; otherwise the check
      // would be missing from the record.
      stand_ins->record("check_route", {name, manual}, ran());
      throw;
    }
    // Recorded after playing, unlike call, since the entry carries the time at which the check
    // ended. The order of entries is therefore the order of finishing.
    stand_ins->record("check_route", {name, manual}, ran());
    // An error or a value that is no object stores nothing, so the route keeps the record it had.
    if (played.result && played.result->is_object()) pass.store(name, *played.result);
  };
  environment.lookup_split_exits = [stand_ins](const clients::CheckTarget& target, const std::string& source,
                                               const std::function<bool()>&, bool retry) {
    // The source is also the key, so each one can be given its own answer through "by".
    return stand_ins->call("lookup_split_exits", {clients::check_target_json(target), source, retry}, source).result;
  };
  environment.run_inline_route_checks = [stand_ins](DesktopApi&, const json::Value& payload,
                                                    const clients::CheckTarget& target, std::uint64_t generation,
                                                    bool all_checks) {
    return stand_ins
        ->call("run_inline_route_checks",
               {payload, clients::check_target_json(target), json::Value::u64(generation), all_checks})
        .result;
  };
  // The browser and region checks of a route's check set: the behaviour's value or error
  // is the check's outcome.
  auto reported_stand_in = [stand_ins](std::string_view op, std::string_view name) {
    // The operation and the check's name are held as views, so the text passed in must outlive the
    // environment; the literals given below do.
    return [stand_ins, op, name](const ReportContext& context, DesktopApi&, const json::Value& argument) {
      Played played = stand_ins->call(op, {argument});
      CheckOutcome outcome = played.result ? CheckOutcome(std::move(*played.result))
                                           : CheckOutcome(std::unexpected(played.result.error().message));
      return run_check_reported(context, name, std::move(outcome));
    };
  };
  environment.await_browser_report = reported_stand_in("await_browser_report", "browser");
  environment.chrome_region_check_task = reported_stand_in("chrome_region_check_task", "region");
  environment.discover_desktop_clients = [stand_ins]() -> std::expected<json::Value, std::string> {
    Played played = stand_ins->call("discover_desktop_clients", {});
    if (!played.result) return std::unexpected(played.result.error().message);
    // Unscripted, the discovery succeeds with an empty object, that is, with no clients found.
    return played.scripted ? *played.result : json::Value(json::Object{});
  };
  // Stands in for the all-checks entry, which sends a finished report to the page.
  environment.run_client_environment_check = [stand_ins](DesktopApi& api, const json::Value& payload,
                                                         const clients::ClientCheckContext& context) {
    // A context without a discovery is treated like an empty one. A failed discovery is recorded
    // as {"error": TEXT}, so a test can see from the arguments which of the two the check was
    // handed.
    std::expected<json::Value, std::string> discovery =
        context.discovery ? *context.discovery : std::expected<json::Value, std::string>(json::Object{});
    const json::Value* client = payload.get("client");
    std::string key = client != nullptr && client->is_string() ? client->as_string() : std::string();
    json::Value found = discovery ? *discovery : json::Value(json::Object{{"error", discovery.error()}});
    auto result = stand_ins->call("run_client_environment_check", {payload, std::move(found)}, key).result;
    // Progress is sent for a successful result alone; an error just goes back to the caller.
    if (result) {
      std::shared_ptr<EventEmitter> page = api.event_emitter();
      clients::emit_check_progress(page.get(), payload, json::Object{{"client", key}, {"result", *result}});
    }
    return result;
  };
}

}  // namespace

const std::set<std::string, std::less<>>& handlers_real_only_when_named() {
  static const std::set<std::string, std::less<>> names{"set_guard_switches", "prepare_guard_service",
                                                        "start_node_tests", "check_exit_fingerprint",
                                                        "probe_platforms", "check_reputation", "save_cloud_device",
                                                        "sync_cloud_task",
                                                        "run_browser_check",
                                                        "install_client",
                                                        "auto_bind_chrome_shortcut",
                                                        "bind_chrome_shortcut_task",
                                                        "run_client_environment_check",
                                                        "check_chrome_region",
                                                        "set_chrome_region_auto",
                                                        "launch_chrome_region"};
  return names;
}

std::set<std::string, std::less<>> handlers_real_by_default() {
  // Works on a copy, so erasing does not change the shared set of owned names.
  std::set<std::string, std::less<>> names = owned_handler_names();
  for (const auto& name : handlers_real_only_when_named()) names.erase(name);
  return names;
}

std::shared_ptr<DesktopApi> desktop_api_on_stand_ins(json::Value settings, std::shared_ptr<StandIns> stand_ins,
                                                     StandInOptions options) {
  DesktopApiEnvironment environment = default_environment();
  environment.capture_rights = std::make_shared<FakeCaptureRights>(stand_ins);
  environment.config_calls =
      options.config_calls ? std::move(options.config_calls) : std::make_shared<FakeConfigCalls>(stand_ins);
  environment.restart_registrar = std::make_shared<FakeRestartRegistrar>(stand_ins);
  if (options.real_guard_link) {
    environment.guard_link = std::make_shared<platform::TunGuardServiceLink>();
  } else {
    environment.guard_link = std::make_shared<FakeGuardLink>(stand_ins);
  }
  environment.system_calls = std::make_shared<StandInSystemCalls>(stand_ins);
  // The clocks and the sampler are replaced just when the test supplies them; otherwise the ones
  // of the default environment stay.
  if (options.clock) environment.clock = options.clock;
  if (options.wall_clock) environment.wall_clock = options.wall_clock;
  if (options.traffic_sampler) environment.traffic_sampler = options.traffic_sampler;
  environment.relaunch_elevated = [stand_ins](const std::vector<std::string>& arguments) {
    json::Array list;
    for (const auto& argument : arguments) list.emplace_back(argument);
    Played played = stand_ins->call("relaunch_elevated", {std::move(list)});
    // True requires a script with a truthy value. No script and a scripted error both mean that
    // the relaunch did not take place.
    return played.scripted && played.result && played.result->truthy();
  };
  // The build's own answer unless the seed names one, so both forms run here.
  environment.can_relaunch_elevated = [stand_ins] {
    json::Value seeded = stand_ins->seed_member("can_relaunch_elevated");
    return seeded.is_bool() ? seeded.as_bool() : platform::can_relaunch_elevated();
  };
  install_long_task_stand_ins(environment, stand_ins);
  // The pending exception file is the diagnostics' own; unnamed, the quit saves nothing.
  environment.save_pending_exceptions = nullptr;
  // Unnamed, the quit ends no latency worker of its own.
  environment.stop_background_checks = nullptr;
  // Unnamed, the quit stops no icon endpoint of its own.
  environment.stop_chrome_icon_endpoint = nullptr;
  environment.lookup_ip_location = [stand_ins](std::uint16_t port, const std::string& address) {
    // Keyed by the port as text, so a test can give each port its own location. A failure or a
    // value that is no object becomes an empty object, as this call has no error to return.
    auto played = stand_ins->call("lookup_ip_location", {json::Value(port), address}, std::to_string(port)).result;
    return played && played->is_object() ? *played : json::Value(json::Object{});
  };
  environment.load_saved_cloud_device = [stand_ins](const json::Value& device) -> std::expected<json::Value, AppError> {
    Played played = stand_ins->call("load_saved_cloud_device", {device});
    // Unscripted, the device comes back unchanged, so callers carry on with what they passed in.
    if (!played.scripted) return device;
    return played.result;
  };
  environment.run_ssh = [stand_ins](const json::Value& device, const std::string& command, const std::string& input,
                                    double timeout) -> std::expected<json::Value, AppError> {
    return stand_ins->call("run_ssh", {device, command, input, timeout}).result;
  };
  environment.probe_route_for_domain = [stand_ins](const json::Array& domains, const std::string& direct_ip,
                                                   const std::string& proxy_ip, const json::Value& smart_routing,
                                                   const json::Value& route, const json::Value& live) {
    return stand_ins->call("probe_route_for_domain", {domains, direct_ip, proxy_ip, smart_routing, route, live}).result;
  };
  environment.run_exit_check = [stand_ins](const std::map<std::uint16_t, std::string>& labels, bool smart,
                                           std::uint16_t smart_port, bool core_running) {
    json::Object ports;
    // Object keys must be text, so port 7890 is recorded under "7890".
    for (const auto& [port, label] : labels) ports.push_back(std::to_string(port), label);
    return stand_ins->call("run_exit_check", {std::move(ports), smart, json::Value(smart_port), core_running}).result;
  };
  // The scripted value is the analysis; a `proxies` object in it stands for the program's
  // proxies and is taken out, as the real reading keeps them apart.
  environment.analyse_connection_rules = [stand_ins](const std::shared_ptr<imports::ProxySoftwareFinder>&, std::uint64_t pid,
                                                    std::optional<std::uint64_t> port)
      -> std::expected<ProxySoftwareReading, AppError> {
    auto played =
        stand_ins->call("analyse_connection_rules", {json::Value::u64(pid), port ? json::Value::u64(*port) : json::Value()})
            .result;
    if (!played) return std::unexpected(played.error());
    ProxySoftwareReading reading{std::move(*played), {}};
    if (reading.analysis.is_object()) {
      json::Object& analysis = reading.analysis.as_object();
      if (const json::Value* proxies = analysis.find("proxies"); proxies != nullptr && proxies->is_object()) {
        // Copied out before the erase, because the pointer refers into the analysis that the erase
        // changes.
        reading.proxies = proxies->as_object();
        analysis.erase("proxies");
      }
    }
    return reading;
  };
  // Set once the object exists: an unscripted recovery check is the real one.
  auto made = std::make_shared<std::weak_ptr<DesktopApi>>();
  // The function must exist before the object it needs, so both share a small box that is filled
  // right after composing. The pointer inside is weak: a strong one would make the object own
  // itself through its environment and keep it from being destroyed.
  environment.verify_recovery = [stand_ins, made](const json::Value& settings) {
    Played played = stand_ins->call("verify_recovery", {settings});
    if (!played.scripted) return verify_recovery(*upgrade(*made), settings);
    return played.result && played.result->is_string() ? played.result->as_string() : std::string();
  };
  environment.guard_status_report = [stand_ins](DesktopApi& api) {
    Played played = stand_ins->call("guard_status_report", {});
    json::Value report = played.result ? std::move(*played.result) : json::Value();
    // An unscripted report is built from the object's own wall clock, so a test with a fixed clock
    // gets a predictable one. Values that are no object become an empty report next, which lets
    // the time be added.
    if (!played.scripted) report = neutral_guard_status_report(api.wall_clock());
    if (!report.is_object()) report = json::Object{};
    // A scripted report is as fresh as a built one, so the watchdog does not rebuild it at once.
    if (!report.as_object().contains("checked_at")) report.as_object().set("checked_at", api.wall_clock());
    // The report is stored as well as returned, so later readers of the last status find the same
    // one.
    std::lock_guard lock(api.last_guard_status_mutex);
    api.last_guard_status = report;
    return report;
  };
  environment.local_claude_scan = std::make_shared<StandInClaudeScan>(stand_ins);
  environment.proxy_software_finder = std::make_shared<StandInProxyFinder>(stand_ins);
  environment.shell_execute_as_desktop_user = [stand_ins](const std::string& program,
                                                          const std::string& argument) -> std::expected<void, AppError> {
    Played played = stand_ins->call("shell_execute_as_desktop_user", {program, argument});
    if (!played.result) return std::unexpected(played.result.error());
    return {};
  };
  environment.find_system_proxy_owner = [stand_ins](DesktopApi&) -> std::optional<json::Value> {
    Played played = stand_ins->call("find_system_proxy_owner", {});
    // No script, an error and a value that is no object all mean that no owner was found.
    if (!played.result || !played.result->is_object()) return std::nullopt;
    return *played.result;
  };
  // A value {"source": PATH, "group": NAME} is a repair of the program whose configuration is
  // PATH, through the proxy group NAME when given.
  environment.repair_proxy_software_dns = [stand_ins](DesktopApi& api,
                                                      const json::Value& owner) -> std::expected<void, AppError> {
    Played played = stand_ins->call("repair_proxy_software_dns", {owner});
    if (!played.result) return std::unexpected(played.result.error());
    const json::Value* source = played.result->get("source");
    std::string path = source != nullptr && source->is_string() ? source->as_string() : std::string();
    // Builds the record that a successful repair leaves behind: the client from the owner, the
    // source and group from the script, the time from the object's clock. Only a scripted error
    // returns before this, leaving the former record and error in place.
    imports::DnsGuardState record;
    const json::Value* client = owner.get("client");
    record.client = client != nullptr && client->is_string() ? client->as_string() : std::string();
    record.details = json::Object{{"source", path}};
    // The proxy group the repaired configuration resolves foreign names through, as the
    // real repair records it.
    if (const json::Value* group = played.result->get("group"); group != nullptr && group->is_string()) {
      record.details.as_object().push_back("group", *group);
    }
    record.applied_at = api.wall_clock();
    // The stamp describes the file at this moment and is left at its default when the file cannot
    // be read.
    if (auto stamp = sys::read_file_stamp(path)) record.stamp = *stamp;
    if (const json::Value* pid = owner.get("pid"); pid != nullptr && pid->is_u64()) {
      record.pid = static_cast<std::uint32_t>(pid->as_u64());
    }
    {
      // The record and the error text have separate mutexes, taken one after the other and not
      // together. The new record is in place before the old error is cleared, and the change is
      // announced once both locks are free.
      std::lock_guard lock(api.dns_guard_state_mutex);
      api.dns_guard_state = std::move(record);
    }
    {
      std::lock_guard lock(api.dns_guard_error_mutex);
      api.dns_guard_error.clear();
    }
    api.notify_changed();
    return {};
  };
  environment.chrome_follow_state = [stand_ins](DesktopApi&) -> std::optional<json::Value> {
    Played played = stand_ins->call("chrome_follow_state", {});
    if (!played.result || !played.result->is_object()) return std::nullopt;
    return *played.result;
  };
  // A value {"state_code": N, "country": T}; unscripted, no session (state 2).
  environment.chrome_session_country = [stand_ins]() -> browser::ChromeSession {
    Played played = stand_ins->call("chrome_session_country", {});
    // Without a usable script the session is reported with state 2. A scripted object that has
    // just a country also gets 2 for the missing state_code.
    if (!played.scripted || !played.result || !played.result->is_object()) return {2, ""};
    const json::Value* code = played.result->get("state_code");
    const json::Value* country = played.result->get("country");
    return {static_cast<std::uint8_t>(code != nullptr && code->is_u64() ? code->as_u64() : 2),
            country != nullptr && country->is_string() ? country->as_string() : std::string()};
  };
  environment.check_mail_rules = [stand_ins](DesktopApi&, std::int64_t&) -> std::expected<void, AppError> {
    Played played = stand_ins->call("check_mail_rules", {});
    if (!played.result) return std::unexpected(played.result.error());
    return {};
  };
  // Scripted, the answer is the merged copy; unscripted, the settings come back as given.
  environment.apply_subscription_change = [stand_ins](const json::Value& settings, const std::string& url,
                                                      const std::string& name,
                                                      const json::Value& download) -> std::expected<json::Value, AppError> {
    Played played = stand_ins->call("apply_subscription_change", {settings, url, name, download});
    if (!played.scripted) return settings;
    return played.result;
  };
  environment.check_claude_connection_job = [stand_ins](DesktopApi&, bool&) -> std::expected<void, AppError> {
    Played played = stand_ins->call("check_claude_connection_job", {});
    if (!played.result) return std::unexpected(played.result.error());
    return {};
  };
  install_check_stand_ins(environment, stand_ins);
  // The worker records its candidates and plays its behaviour (a sleep keeps it running);
  // the job stays active, as a real one would until its rounds end.
  environment.run_exit_stability = [stand_ins](const std::shared_ptr<checks::ExitStabilityJob>&,
                                               const json::Object& candidates, const std::filesystem::path& folder) {
    // Just the last part of the folder is recorded, since the leading part belongs to a temporary
    // place that differs from run to run.
    stand_ins->call("run_exit_stability", {candidates, folder.filename().string()});
  };
  environment.core_usable = [stand_ins] {
    Played played = stand_ins->play("core_usable");
    // Played and not recorded, as this is a question. Unscripted the core counts as usable;
    // scripted, a truthy value is needed, and an error means that it is not.
    return !played.scripted || (played.result && played.result->truthy());
  };
  // Unnamed, the scheduled region check does nothing: the real one would ask outside services.
  environment.scheduled_chrome_region_check = [stand_ins](DesktopApi&, const settings::RouteEndpoint&) {
    // The result is dropped, but playing it still lets a script add a sleep or a panic to the
    // schedule.
    stand_ins->play("scheduled_chrome_region_check");
  };
  std::set<std::string, std::less<>> always_real;
  if (!options.real_slots.empty()) {
    DesktopApiEnvironment real = default_environment();
    // The condition below also does the work: use_real_slot moves the member if the name is a
    // slot. If it is not, the name is taken as a handler's and goes into always_real, where a
    // script no longer overrides it.
    for (const std::string& name : options.real_slots) {
      // A name that is both a slot and a handler runs both for real.
      if (!use_real_slot(environment, real, name) || owned_handler_names().contains(name)) always_real.insert(name);
    }
    // The real region check runs on the watchdog's schedule too.
    if (options.real_slots.contains("check_chrome_region")) {
      use_real_slot(environment, real, "scheduled_chrome_region_check");
    }
  }
  // A backend given by the test takes the place of the fake one, and the engine members of the
  // seed then no longer follow its starts and stops.
  std::shared_ptr<core::Backend> backend =
      options.backend ? std::move(options.backend) : std::make_shared<FakeBackend>(stand_ins);
  auto api = compose_desktop_api(std::move(settings), std::move(backend), std::move(environment));
  *made = api;
  std::shared_ptr<CommitStep> commit;
  if (options.real_commit) {
    commit = std::make_shared<SettingsCommit>(api);
  } else {
    commit = std::make_shared<CommitStandIn>(stand_ins, api);
  }
  // The callback puts each status text into the record, so a test can read the messages in order
  // among the other calls.
  api->set_dispatch(std::make_shared<ActionDispatcher>(
      api, commit, [stand_ins](const std::string& text) { stand_ins->record("set_status_message", {text}); }));
  api->set_action_handlers(std::make_shared<StandInHandlers>(stand_ins, std::move(options.real_handlers), std::move(always_real)));
  // Applied last, since some members need the composed object: the seeded follow state, for one,
  // asks it for the running route.
  apply_seed(*api, *stand_ins, stand_ins->seed());
  return api;
}

}  // namespace tarvel::api
