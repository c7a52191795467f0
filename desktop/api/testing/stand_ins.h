// Scripted stand-ins for the neighbours of the state object: the engine, the
// configuration requests, the commit step, the status message, the capture rights and
// the shell. Unit tests and the test program share them and one script format:
//
//   {"seed": {"engine": {...}, "admin": B, "tun_service_state": T, ...},
//    "<operation>": BEHAVIOUR | [BEHAVIOUR, ...] | {"by": {KEY: BEHAVIOUR, "*": BEHAVIOUR}}}
//   BEHAVIOUR = {"sleep_ms": N, then one of "value": V, "error": [KIND, TEXT], "panic": TEXT}
//
// A script file is read again at every call; a list serves successive calls with its last
// element repeating, counted anew whenever the member changes. A missing member gives
// the operation's neutral answer. Every call is recorded as {"op", "args"}.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/api/state/action_dispatch.h"
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/commit_step.h"
#include "desktop/api/state/config_calls.h"
#include "desktop/api/state/event_emitter.h"
#include "desktop/api/state/restart_registration.h"
#include "desktop/checks/traffic_sampler.h"
#include "desktop/core/backend.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/profile_actions.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::api {

class DesktopApi;
struct DesktopApiEnvironment;

// What a behaviour ends in: nothing scripted (the neutral answer), a value or an error.
// A panic is thrown as std::runtime_error with its text.
struct Played {
  bool scripted = false;
  std::expected<json::Value, settings::AppError> result;
};

std::expected<settings::AppError, std::string> stand_in_error(const json::Value& pair);

class StandIns : public std::enable_shared_from_this<StandIns> {
 public:
  // From a script file (read again at every call), or none.
  StandIns(std::optional<std::filesystem::path> script, std::optional<std::filesystem::path> calls_file);
  // From a script held in memory.
  explicit StandIns(json::Value script);

  // Applies {"seed": {...}, member: behaviour | null, ...} in session.
  void set(const json::Object& changes);

  // The seed state, shared by the fakes, kept up to date by them.
  json::Object seed();
  json::Value seed_member(std::string_view name);
  void set_seed_member(std::string name, json::Value value);
  json::Value engine_member(std::string_view name);
  void set_engine_member(std::string name, json::Value value);

  // Records the call, then plays the member's behaviour (sleeping first).
  Played call(std::string_view op, json::Array args, std::string_view key = {});
  // Plays without recording (the engine's state questions).
  Played play(std::string_view op, std::string_view key = {});
  // Whether the script gives the operation a behaviour now.
  bool scripted(std::string_view op);
  // Records the call without playing anything.
  void record(std::string_view op, json::Array args);
  // The same with further members of the record (after "op" and "args").
  void record(std::string_view op, json::Array args, json::Object extra);
  // Milliseconds since the stand-ins were made, for records of when something ran.
  std::int64_t elapsed_ms() const;
  // The calls since the last take.
  json::Array take_calls();
  // Told of every recorded call as it happens (the test program prints them).
  void set_listener(std::function<void(std::string_view op, const json::Array& args)> listener);

 private:
  json::Value script_now();
  std::optional<json::Value> member_now(std::string_view op);

  std::optional<std::filesystem::path> script_file_;
  std::optional<std::filesystem::path> calls_file_;
  const std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  json::Value memory_script_;
  std::map<std::string, std::optional<json::Value>, std::less<>> overrides_;
  json::Object seed_;
  struct Progress {
    json::Value member;
    std::size_t next = 0;
  };
  std::map<std::string, Progress, std::less<>> progress_;
  json::Array calls_;
  std::function<void(std::string_view, const json::Array&)> listener_;
};

// The engine, answering from the seed's `engine` members and keeping them up to date.
class FakeBackend final : public core::Backend {
 public:
  explicit FakeBackend(std::shared_ptr<StandIns> stand_ins) : stand_ins_(std::move(stand_ins)) {}

  bool core_running() override;
  bool core_exited() override;
  std::optional<std::int32_t> core_exit_code() override;
  void poll_core_log() override;
  std::expected<void, settings::AppError> start(const json::Value& settings) override;
  std::expected<void, settings::AppError> stop() override;
  std::expected<void, settings::AppError> restart() override;
  std::expected<void, settings::AppError> stop_keep_proxy() override;
  std::expected<void, settings::AppError> start_keep_proxy(const json::Value& settings) override;
  std::optional<json::Value> last_start_request() override;
  void set_last_start_request(json::Value settings) override;
  std::optional<core::ControllerEndpoint> controller_endpoint() override;
  bool app_binding_active() override;
  bool captures_all() override;
  bool manages_system_proxy() override;
  std::optional<std::uint32_t> core_pid() override;
  std::shared_ptr<core::ServiceCoreSession> service_session() override;
  std::shared_ptr<core::ExitMonitorState> exit_monitor_state() override;
  std::shared_ptr<core::ClaudeMonitorState> claude_monitor_state() override;
  std::optional<std::string> route_fuse_text(std::string_view route) override;
  core::RoutePicks route_picks() override;
  std::expected<std::string, settings::AppError> check_system_proxy() override;
  std::expected<void, settings::AppError> apply_system_proxy(std::optional<std::uint16_t> port) override;
  std::expected<void, settings::AppError> restore_system_proxy() override;
  std::expected<void, settings::AppError> switch_exit(const json::Value& current, const json::Value& target,
                                                      bool rollback) override;
  std::expected<void, settings::AppError> apply_route_runtime(const json::Value& settings,
                                                              const json::Value& config) override;
  std::expected<void, settings::AppError> flush_core_dns(std::string_view member) override;
  std::expected<core::AppBindingCounts, settings::AppError> check_app_bindings(const json::Value& settings,
                                                                               std::size_t position) override;
  bool system_proxy_check_available() override;
  // Whatever session the test publishes; not recorded as a call.

  // The route runtime's exit guard and Claude monitor states (none by default).
  void set_monitor_states(std::shared_ptr<core::ExitMonitorState> exit_monitor,
                          std::shared_ptr<core::ClaudeMonitorState> claude_monitor);
  // The service-run core's session (none by default).
  void set_service_session(std::shared_ptr<core::ServiceCoreSession> session);

 private:
  // A state question: scripted value or the seed's member.
  json::Value question(std::string_view op, std::string_view member, json::Value fallback);
  std::expected<void, settings::AppError> operation(std::string_view op, json::Array args);

  std::shared_ptr<StandIns> stand_ins_;
  std::mutex monitors_mutex_;
  std::shared_ptr<core::ExitMonitorState> exit_monitor_;
  std::shared_ptr<core::ClaudeMonitorState> claude_monitor_;
  std::shared_ptr<core::ServiceCoreSession> service_session_;
};

// The configuration requests: `generate_core_config` answers the routing part the
// configuration depends on, `request_core_config` null; with `real` calls, unscripted
// requests go to them instead. Every request is recorded.
class FakeConfigCalls final : public ConfigCalls {
 public:
  explicit FakeConfigCalls(std::shared_ptr<StandIns> stand_ins, std::shared_ptr<ConfigCalls> real = nullptr)
      : stand_ins_(std::move(stand_ins)), real_(std::move(real)) {}
  std::expected<json::Value, settings::AppError> generate_core_config(const json::Value& settings,
                                                                      bool diagnostic) override;
  std::expected<json::Value, settings::AppError> request_core_config(std::string_view op, const json::Value& settings,
                                                                     const json::Object& extra) override;

 private:
  std::shared_ptr<StandIns> stand_ins_;
  std::shared_ptr<ConfigCalls> real_;
};

// A neutral configuration: {"proxy-groups": [{"name": "tarvel-dns"}], "routes": the routes
// without `name`, "nodes": the nodes without `_tarvel`}, so a rename keeps it and an exit
// change does not.
json::Value neutral_core_config(const json::Value& settings);

class FakeCaptureRights final : public settings::CaptureRights {
 public:
  explicit FakeCaptureRights(std::shared_ptr<StandIns> stand_ins) : stand_ins_(std::move(stand_ins)) {}
  bool is_user_an_admin() override;
  std::string tun_service_state() override;

 private:
  std::shared_ptr<StandIns> stand_ins_;
};

// The commit step, keeping its contract: saves through the real store, replaces the
// settings, raises the revision (and with the reset switch the route generation),
// notifies. `commit_from_action` and `verify_route_groups` save through it;
// `verify_route_groups` commits only while no core runs.
class CommitStandIn final : public CommitStep {
 public:
  CommitStandIn(std::shared_ptr<StandIns> stand_ins, std::weak_ptr<DesktopApi> api)
      : stand_ins_(std::move(stand_ins)), api_(std::move(api)) {}
  std::expected<void, settings::AppError> commit_settings(json::Value document, bool reset_route_health,
                                                          bool backup) override;
  std::expected<json::Value, settings::AppError> commit_from_action(json::Value document, std::string_view status,
                                                                    bool force) override;
  std::expected<std::optional<json::Value>, settings::AppError> verify_route_groups(json::Value document,
                                                                                    std::string_view status) override;

 private:
  std::shared_ptr<StandIns> stand_ins_;
  std::weak_ptr<DesktopApi> api_;
};

// Every handler plays the behaviour named after it, with the payload as its argument
// (none for the handlers given only the state object). Unscripted, the handlers that
// answer a whole reply give {"ok": true, "value": null}, the others null.
class StandInHandlers final : public ActionHandlers {
 public:
  // Handlers named in `real` run their own definition unless the script gives them a
  // behaviour; those named in `always_real` run it even then.
  explicit StandInHandlers(std::shared_ptr<StandIns> stand_ins, std::set<std::string, std::less<>> real = {},
                           std::set<std::string, std::less<>> always_real = {})
      : stand_ins_(std::move(stand_ins)), real_(std::move(real)), always_real_(std::move(always_real)) {}
#define TARVEL_STAND_IN_HANDLER(name, takes_payload) Result name(DesktopApi& api, const json::Value& payload) override;
  TARVEL_ACTION_HANDLERS(TARVEL_STAND_IN_HANDLER)
#undef TARVEL_STAND_IN_HANDLER
  // Plays with the arguments [nodes, names].
  Result start_node_tests(DesktopApi& api, const json::Value& nodes, const json::Value& names) override;

 private:
  Result play(std::string_view name, bool takes_payload, const json::Value& payload);
  bool runs_real(std::string_view name);
  std::shared_ptr<StandIns> stand_ins_;
  std::set<std::string, std::less<>> real_;
  std::set<std::string, std::less<>> always_real_;
};

// Records each registration {"op": "register_restart", "args": [mode]} and keeps its mode.
class FakeRestartRegistrar final : public RestartRegistrar {
 public:
  explicit FakeRestartRegistrar(std::shared_ptr<StandIns> stand_ins) : stand_ins_(std::move(stand_ins)) {}
  void register_restart(RestartRegistration& registration, const RestartMode& mode) override;

 private:
  std::shared_ptr<StandIns> stand_ins_;
};
// "Idle", {"Start": {...}}, {"TrayTun": {...}} as restart modes; nothing for another value.
std::optional<RestartMode> restart_mode_from_value(const json::Value& value);

// The shell: records page events, dialogs and the quit and restart requests; a dialog
// answers its behaviour's value (a path text) or nothing.
class RecordingShell final : public EventEmitter {
 public:
  explicit RecordingShell(std::shared_ptr<StandIns> stand_ins) : stand_ins_(std::move(stand_ins)) {}
  void push_ui_event(std::string_view name, const json::Value& detail) override;
  std::optional<std::filesystem::path> save_file_dialog(const settings::FileDialogRequest& options) override;
  std::optional<std::filesystem::path> open_file_dialog(const settings::FileDialogRequest& options) override;
  void quit_request() override;
  void restart_request(bool resume_proxy) override;
  void show_alert(std::string_view text) override;
  // Answered by the behaviour `pick_chrome_shortcut`: a path text, else a cancel.
  std::expected<std::optional<std::filesystem::path>, std::string> pick_chrome_shortcut() override;

 private:
  std::shared_ptr<StandIns> stand_ins_;
};

// The service link's requests: each op plays its behaviour with the payload.
class FakeGuardLink final : public settings::GuardServiceLink {
 public:
  explicit FakeGuardLink(std::shared_ptr<StandIns> stand_ins) : stand_ins_(std::move(stand_ins)) {}
  std::expected<json::Value, settings::AppError> call(std::string_view op,
                                                      const std::optional<json::Value>& payload) override;
  void log_service_timings(std::string_view, std::chrono::nanoseconds,
                           const std::expected<json::Value, settings::AppError>&) override {}

 private:
  std::shared_ptr<StandIns> stand_ins_;
};

// The neighbours of the long tasks (node tests, subscriptions and templates, the local
// Claude clean-up, diagnostics, updates), each playing the behaviour named after its call.
void install_long_task_stand_ins(DesktopApiEnvironment& environment, const std::shared_ptr<StandIns>& stand_ins);

// The seed's members that are state of the state object (restart mode, shell, restarts,
// the last health check's time, guard status, health, usage reports, pending updates, test
// states, start-up update offer) put in place.
void apply_seed(DesktopApi& api, StandIns& stand_ins, const json::Object& seed);

struct StandInOptions {
  // Configuration requests to use instead of the fake ones.
  std::shared_ptr<ConfigCalls> config_calls;
  // The real commit step instead of the commit stand-in.
  bool real_commit = false;
  // The TUN service link over the machine's pipe instead of the scripted one.
  bool real_guard_link = false;
  // An engine to use instead of the fake one.
  std::shared_ptr<core::Backend> backend;
  // An application clock to use instead of the real one.
  std::function<double()> clock;
  // A wall clock (seconds since 1970) to use instead of the real one.
  std::function<double()> wall_clock;
  // The traffic sampler's body instead of the real one.
  checks::TrafficSamplerBody traffic_sampler;
  // Handlers that run their own definition while unscripted.
  std::set<std::string, std::less<>> real_handlers;
  // Environment members (default_environment()'s) and owned handlers that run their real
  // implementation in place of the stand-in, scripted or not (see real_slots.h).
  std::set<std::string, std::less<>> real_slots;
};

// Owned handlers that the test programs keep on their stand-ins until a run names them, so
// that checks scripted before they had an owner keep their meaning.
const std::set<std::string, std::less<>>& handlers_real_only_when_named();
// The owned handlers less those.
std::set<std::string, std::less<>> handlers_real_by_default();

// A state object over the stand-ins: fake engine, rights, service link and restart
// registration, dispatch over the commit stand-in (or the real commit), the stand-in
// handlers; the recording shell when the seed asks for it. The seed's state members
// (health, usage reports, pending updates, test states, guard status, restarts) are applied.
std::shared_ptr<DesktopApi> desktop_api_on_stand_ins(json::Value settings, std::shared_ptr<StandIns> stand_ins,
                                                     StandInOptions options = {});

}  // namespace tarvel::api
