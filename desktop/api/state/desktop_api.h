// The desktop application's one central state object: the settings handle, the engine
// handle, revision counters, caches of live state, the check states and the status text,
// each under its own lock. Built once at start-up and shared with the action entry, the
// snapshot, the scheduler and every worker thread; never destroyed while the program
// runs, so callbacks holding its weak self-reference can always reach it.
//
// Lock order: `app_state_lock` first, then at most one field lock, held only for a copy
// or a write and never across a call to the core, the probe, the network or a file. The
// Chrome icon's shortcut lock (desktop/browser) comes before `app_state_lock`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json/value.h"
#include "common/sys/app_clock.h"
#include "desktop/api/state/action_dispatch.h"
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/state/config_calls.h"
#include "desktop/api/state/event_emitter.h"
#include "desktop/api/state/restart_registration.h"
#include "desktop/api/state/system_calls.h"
#include "desktop/browser/chrome_icon_endpoint.h"
#include "desktop/browser/chrome_state.h"
#include "desktop/checks/browser_check_state.h"
#include "desktop/checks/latency_worker.h"
#include "desktop/checks/node_checks.h"
#include "desktop/checks/route_check.h"
#include "desktop/checks/test_states.h"
#include "desktop/checks/traffic_sampler.h"
#include "desktop/clients/check_route.h"
#include "desktop/clients/client_check.h"
#include "desktop/clients/local_claude_clean.h"
#include "desktop/import/dns_guard_state.h"
#include "desktop/clients/local_claude_scan.h"
#include "desktop/diagnostics/diagnostics_service.h"
#include "desktop/import/import_services.h"
#include "desktop/import/proxy_software.h"
#include "desktop/updater/update_service.h"
#include "desktop/core/backend.h"
#include "desktop/core/log_viewer.h"
#include "desktop/settings/change_events.h"
#include "desktop/settings/profile_actions.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::api {

// Owned by the rooms that fill them; the state only carries them.
struct ReportContext;
struct StatusReadings;

struct ExecutableStamp {
  std::filesystem::path path;
  std::string stamp;
};

// The executable's stamp as last read: a stamp other than the one of start-up, and when.
struct ExecutableStampReading {
  std::optional<std::string> changed;
  std::optional<double> read_at;  // application clock seconds
};

// The last judged exit-mismatch answer, folded into the route's health entry.
struct PendingExitRecord {
  std::string route;
  std::string expected;
  json::Value answer;  // {"ip", "location", "checked_at", "request_ms"}
  std::uint64_t generation = 0;
};

// The other proxy program's reading: the rule analysis the page is shown and the program's
// proxies by name from its configuration file. The proxies carry its passwords, so they
// stay here for the routing clone and never reach the page.
struct ProxySoftwareReading {
  json::Value analysis;
  json::Object proxies;
};

// What the object reads of the machine, replaceable in tests.
struct DesktopApiEnvironment {
  std::function<double()> clock;                                             // the application clock
  std::function<double()> wall_clock;  // seconds since 1970
  // The traffic sampler thread's body.
  checks::TrafficSamplerBody traffic_sampler;
  std::function<std::optional<std::uint64_t>(std::uint32_t)> process_probe;  // working-set bytes
  std::function<std::optional<json::Value>()> read_staged_update;
  // The running executable, when known; its build stamp is computed at construction.
  std::function<std::optional<std::filesystem::path>()> executable_path;
  std::shared_ptr<settings::CaptureRights> capture_rights;
  std::shared_ptr<ConfigCalls> config_calls;
  std::shared_ptr<RestartRegistrar> restart_registrar;
  // The TUN service requests of the commit step (guard policy).
  std::shared_ptr<settings::GuardServiceLink> guard_link;
  std::set<std::string> catalog_category_ids;
  // Starts the installed program elevated with these arguments; false when it did not.
  std::function<bool(const std::vector<std::string>&)> relaunch_elevated;
  // Whether relaunch_elevated can start anything here; unset counts as no.
  std::function<bool()> can_relaunch_elevated;
  // In place of the recovery check (tests); unset, the real one runs.
  std::function<std::string(const json::Value& settings)> verify_recovery;
  // The neighbours the long tasks hand their work to; a task whose neighbour is missing
  // answers "未知操作".
  std::shared_ptr<checks::NodeChecks> node_checks;
  std::shared_ptr<imports::ImportServices> import_services;
  std::shared_ptr<clients::LocalClaudeCleaner> local_claude_cleaner;
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics_service;
  std::shared_ptr<updater::UpdateService> update_service;
  // The location of an exit address, asked through the local proxy port; an object that
  // may hold `country_code`, `location` and `operator`.
  std::function<json::Value(std::uint16_t port, const std::string& address)> lookup_ip_location;
  // A cloud device record validated as a saved, complete device.
  std::function<std::expected<json::Value, AppError>(const json::Value& device)> load_saved_cloud_device;
  // Runs `command` on the device over SSH with `input` on its standard input; the one JSON
  // object it printed.
  std::function<std::expected<json::Value, AppError>(const json::Value& device, const std::string& command,
                                                     const std::string& input, double timeout)>
      run_ssh;
  // The route probe: the domains, the direct and proxy IP texts (maybe empty), the
  // smart-routing settings or the resolved route (the other null), and the other proxy
  // program's live reading or null.
  std::function<std::expected<json::Value, AppError>(const json::Array& domains, const std::string& direct_ip,
                                                     const std::string& proxy_ip, const json::Value& smart_routing,
                                                     const json::Value& route, const json::Value& live)>
      probe_route_for_domain;
  // The network trace over loopback ports labelled port -> label.
  std::function<std::expected<json::Value, AppError>(const std::map<std::uint16_t, std::string>& labels,
                                                     bool smart_routing, std::uint16_t smart_port, bool core_running)>
      run_exit_check;
  // The live rules and connections of the proxy program with this process id, found
  // through `finder` (the environment's proxy_software_finder).
  std::function<std::expected<ProxySoftwareReading, AppError>(
      const std::shared_ptr<imports::ProxySoftwareFinder>& finder, std::uint64_t pid, std::optional<std::uint64_t> port)>
      analyse_connection_rules;
  // The guard status report of the TUN service; it also stores it as `last_guard_status`.
  std::function<json::Value(DesktopApi&)> guard_status_report;
  // The scan steps of the local Claude traces.
  std::shared_ptr<clients::LocalClaudeScan> local_claude_scan;
  // Where another proxy program is found.
  std::shared_ptr<imports::ProxySoftwareFinder> proxy_software_finder;
  // The scheduler's jobs of other subsystems, each given its private state; unset, a job
  // does nothing and succeeds.
  std::function<std::expected<void, AppError>(DesktopApi&, std::int64_t& since_ms)> check_mail_rules;
  std::function<std::expected<void, AppError>(DesktopApi&, bool& flag)> check_claude_connection_job;
  // The local program that serves the system proxy (an object with `tarvel`, `pid`, ...),
  // none when there is none; and the DNS repair of that program, which on success stores
  // its record, empties the DNS guard's message and announces the change.
  std::function<std::optional<json::Value>(DesktopApi&)> find_system_proxy_owner;
  std::function<std::expected<void, AppError>(DesktopApi&, const json::Value& owner)> repair_proxy_software_dns;
  // Merges a downloaded subscription into a copy of the settings (address, name, download);
  // unset, the refresh job commits nothing.
  std::function<std::expected<json::Value, AppError>(const json::Value& settings, const std::string& url,
                                                     const std::string& name, const json::Value& download)>
      apply_subscription_change;
  // The Chrome follow state of the running route (an object with `expires_at`), none when
  // there is none; and the region override of the running Chrome session.
  std::function<std::optional<json::Value>(DesktopApi&)> chrome_follow_state;
  std::function<browser::ChromeSession()> chrome_session_country;
  // Quit steps of other subsystems: ending the browser check and the latency test worker,
  // stopping the Chrome icon endpoint, saving the pending exception events.
  std::function<void(DesktopApi&)> stop_background_checks;
  std::function<void(DesktopApi&)> stop_chrome_icon_endpoint;
  std::function<void()> save_pending_exceptions;
  // Starts a program unelevated in the desktop user's session (used while elevated).
  std::function<std::expected<void, AppError>(const std::string& program, const std::string& argument)>
      shell_execute_as_desktop_user;
  // The checks' neighbours: one route of a health pass; the exit an outside view sees
  // through a route ({ip, location, checked_at, request_ms}); a route's whole check set;
  // the installed desktop AI clients (or the error text); one client's environment check.
  checks::CheckRoute check_route;
  std::function<std::expected<json::Value, AppError>(const clients::CheckTarget& target, const std::string& source,
                                                     const std::function<bool()>& still_valid, bool retry)>
      lookup_split_exits;
  std::function<std::expected<json::Value, AppError>(DesktopApi&, const json::Value& payload,
                                                     const clients::CheckTarget& target, std::uint64_t generation,
                                                     bool all_checks)>
      run_inline_route_checks;
  // The browser leak check's report of an inline run and the route's Chrome region check,
  // each passed through run_check_reported ("browser", "region") by the slot itself.
  std::function<json::Value(const ReportContext&, DesktopApi&, const json::Value& browser_payload)>
      await_browser_report;
  std::function<json::Value(const ReportContext&, DesktopApi&, const json::Value& route)> chrome_region_check_task;
  // The body of the watchdog's scheduled Chrome region check of that endpoint.
  std::function<void(DesktopApi&, const settings::RouteEndpoint&)> scheduled_chrome_region_check;
  std::function<std::expected<json::Value, std::string>()> discover_desktop_clients;
  // The client check with what the all-checks task prepared for it.
  std::function<std::expected<json::Value, AppError>(DesktopApi&, const json::Value& payload,
                                                     const clients::ClientCheckContext& context)>
      run_client_environment_check;
  // The exit-stability worker's body and the check that a usable core exists.
  std::function<void(const std::shared_ptr<checks::ExitStabilityJob>&, const json::Object& candidates,
                     const std::filesystem::path& run_folder)>
      run_exit_stability;
  std::function<bool()> core_usable;
  // The browser, updater and platform calls of the actions that act on the machine.
  std::shared_ptr<SystemCalls> system_calls;
  // Where the browser leak check meets the browser and the network; unset, the real ones.
  std::shared_ptr<checks::BrowserCheckEnv> browser_check_env;
};

// One cloud device's kept status: the connection it was read over, the reading and when.
struct CloudStatusEntry {
  json::Array signature;  // host, user, port, key_file, proxy_port
  std::mutex mutex;
  std::optional<json::Value> reading;
  double read_at = 0;  // application clock seconds
};
// The kept statuses by device id; each entry is looked up or inserted under the DesktopApi's
// cloud_status_mutex, then read under its own.
using CloudStatusCache = std::map<std::string, std::shared_ptr<CloudStatusEntry>, std::less<>>;

// The quit's wait for the exit-stability job thread, at most `seconds`; a thread still running
// then is left to end on its own. Nothing happens on that thread itself.
void wait_for_exit_stability_worker(DesktopApi& api, double seconds);

// The one operation slot: a busy flag under its mutex, waiters on its condition variable.
struct OperationSlot {
  std::mutex mutex;
  std::condition_variable freed;
  bool taken = false;
};

// One lane of long tasks: at most one task of the lane runs at a time.
struct TaskLane {
  std::mutex mutex;
  std::condition_variable freed;
  bool busy = false;
};
// Clears the lane's busy flag under its mutex, then wakes every thread waiting for it.
void release_lane(TaskLane& lane);

class DesktopApi final : public settings::DesktopApi,
                         public settings::ProfileHost,
                         public std::enable_shared_from_this<DesktopApi> {
 public:
  // Long action name -> lane name: the door's lane table, each lane built once.
  using LaneTable = std::map<std::string, std::string, std::less<>>;

  // The bare state object over `environment` with these lanes; the door's
  // compose_desktop_api builds it with every room's services and the door's lane table.
  static std::shared_ptr<DesktopApi> create(json::Value settings, std::shared_ptr<core::Backend> backend,
                                            DesktopApiEnvironment environment, LaneTable lane_table = {});

  DesktopApi(const DesktopApi&) = delete;
  DesktopApi& operator=(const DesktopApi&) = delete;

  // The weak self-reference upgraded; a failed upgrade is a programming fault.
  std::shared_ptr<DesktopApi> self();

  // ---- handles installed at start-up -------------------------------------------------
  void set_dispatch(std::shared_ptr<ActionDispatch> dispatch);
  ActionDispatch& dispatch() const;
  void set_action_handlers(std::shared_ptr<ActionHandlers> handlers);
  ActionHandlers& action_handlers() const;
  void set_event_emitter(std::shared_ptr<EventEmitter> emitter);
  std::shared_ptr<EventEmitter> event_emitter() const;

  core::Backend& backend() const { return *backend_; }
  const std::shared_ptr<core::Backend>& backend_handle() const { return backend_; }
  ConfigCalls& config_calls() const;
  SystemCalls& system_calls() const { return *environment_.system_calls; }
  settings::CaptureRights& capture_rights() const;
  const DesktopApiEnvironment& environment() const { return environment_; }

  // ---- settings -------------------------------------------------------------------------
  // Replaced only by the commit step, under the write lock.
  void replace_settings(json::Value document);

  // ---- change notification ---------------------------------------------------------------
  settings::ChangeEvents& change_events() { return change_events_; }
  // The quit path takes the scheduler's stop sender away: from then on the object counts
  // as quitting.
  std::shared_ptr<settings::WakeChannel> take_scheduler_stop() { return change_events_.take_scheduler_stop(); }
  bool quitting() const { return change_events_.scheduler_stop() == nullptr; }
  // Emits a named page event when an emitter is registered.
  void emit_page_event(std::string_view name, const json::Value& detail);

  // Raises the route generation, empties `route_health`, then notifies.
  void reset_route_health();

  // ---- settings::DesktopApi ----------------------------------------------------------------
  std::shared_ptr<const json::Value> current_settings() override;
  std::mutex& ui_preferences_mutex() override { return ui_preferences_mutex_; }
  json::Object copy_ui_preferences() override;
  void set_live_preferences(json::Object preferences) override;
  settings::WindowHost* window_host() override;
  settings::PendingImportSlot& pending_import() override { return pending_import_; }
  void notify_changed() override;

  // ---- settings::ProfileHost -----------------------------------------------------------------
  std::shared_ptr<const json::Value> settings() const override;
  std::expected<void, AppError> commit_settings(json::Value document, bool raise_generation, bool backup) override;
  void set_status_message(std::string text) override;
  void advance_route_generation() override { reset_route_health(); }
  void set_route_monitor_time(double seconds) override { last_health_check.store(seconds); }
  bool can_capture_apps() const override;
  // Whether a reply may ask the page for the elevated relaunch.
  bool offers_elevated_relaunch() const;
  bool core_alive() const override { return backend_->core_running(); }
  std::expected<void, AppError> start_core(const json::Value& settings) override { return backend_->start(settings); }
  std::expected<void, AppError> stop_core_restoring_proxy() override { return backend_->stop(); }
  std::expected<json::Value, AppError> generate_core_config(const json::Value& settings, bool diagnostics) override;

  // ---- fields ----------------------------------------------------------------------------------
  // Long action name -> lane name, and each lane's state.
  const LaneTable lanes;
  TaskLane& task_lane(std::string_view lane);

  std::atomic<std::uint64_t> config_revision{0};
  std::atomic<std::uint64_t> route_generation{0};
  std::mutex route_health_mutex;
  json::Object route_health;  // route name -> health entry
  std::mutex health_requests_mutex;
  std::map<std::pair<std::uint64_t, std::string>, json::Value> health_requests;
  std::atomic<double> last_health_check;
  std::atomic<bool> health_check_running{false};
  std::mutex pending_exit_record_mutex;
  std::optional<PendingExitRecord> pending_exit_record;

  const std::shared_ptr<checks::NodeTestsState> node_tests;
  // The one latency worker over `node_tests`; its hook writes the results back.
  const std::shared_ptr<checks::LatencyWorker> latency_worker;
  const std::shared_ptr<checks::ExitStabilityJob> exit_stability;
  // The latest exit-stability worker; an older one is detached when it is replaced.
  std::mutex exit_stability_worker_mutex;
  std::optional<std::jthread> exit_stability_worker;

  OperationSlot operation_slot;
  std::mutex busy_action_mutex;
  std::string busy_action;
  std::mutex status_message_mutex;
  std::string status_message;
  std::recursive_mutex app_state_lock;

  std::mutex status_cache_mutex;
  std::shared_ptr<const StatusReadings> status_cache;  // none while empty
  // Wait limits of the slot, seconds.
  const double quick_slot_wait = 15.0;
  const double long_slot_wait = 60.0;
  std::mutex restart_registration_mutex;
  std::optional<RestartRegistration> restart_registration;  // nothing while not registered
  std::mutex auto_restarts_mutex;
  std::vector<double> auto_restarts;  // application clock seconds
  // Until then (seconds since 1970) the watchdog reads the guard status every 2 s.
  std::atomic<double> guard_service_wait_until{sys::kNever};
  std::mutex last_guard_status_mutex;
  std::optional<json::Value> last_guard_status;
  // The installed service is the older build that fails to start the automatic guard.
  std::atomic<bool> legacy_guard_service{false};
  const std::optional<ExecutableStamp> executable_stamp;
  std::mutex executable_stamp_mutex;
  ExecutableStampReading executable_stamp_reading;
  std::mutex staged_update_mutex;
  std::optional<json::Value> staged_update;
  std::mutex startup_update_mutex;
  std::optional<json::Value> startup_update;  // the start-up update check kept for the page

  // The shared states of the checks and integrations the snapshot reads.
  const std::shared_ptr<checks::TrafficState> traffic_sampler;
  checks::BrowserCheckState browser_check_context;
  // The DNS guard beside another local proxy program: the last error of keeping its repair in
  // force, and the record of the repair applied, each under its own lock.
  std::mutex dns_guard_error_mutex;
  std::string dns_guard_error;  // empty when none
  std::mutex dns_guard_state_mutex;
  std::optional<imports::DnsGuardState> dns_guard_state;
  // The watchdog's last attempt to keep the repair in force, seconds since 1970; only the
  // watchdog touches it.
  double dns_guard_attempt_at = sys::kNever;
  browser::ChromeState chrome;
  // The Chrome icon endpoint, running while a valid icon binding exists.
  std::mutex chrome_icon_mutex;
  std::unique_ptr<browser::ChromeIconServer> chrome_icon_server;

  // Slots other subsystems keep here.
  std::mutex usage_reports_mutex;
  json::Object usage_reports;  // subscription id -> usage report
  std::mutex pending_updates_mutex;
  json::Object pending_subscription_updates;  // subscription id -> held-back refresh
  std::mutex network_trace_cache_mutex;
  std::optional<json::Value> network_trace_cache;  // the other proxy program's last reading
  std::mutex proxy_config_mutex;
  std::optional<json::Value> proxy_config;  // the other program's proxies by name, kept with its reading
  std::mutex route_probe_results_mutex;
  json::Value route_probe_results;  // `results` of the last route probe
  // Raised under `app_state_lock` at each withdrawal of the proxy-program consent: a route
  // probe that began before one keeps its results to itself.
  std::uint64_t proxy_access_withdrawals = 0;

  // One route probe and one network trace at a time.
  struct RunningFlag {
    std::mutex mutex;
    std::condition_variable done;
    bool running = false;
  };
  RunningFlag route_probe_flag;
  RunningFlag network_trace_flag;

  // Set by the page's cancel, cleared by the next client download.
  std::atomic<bool> client_download_cancel{false};
  std::mutex cloud_status_mutex;
  CloudStatusCache cloud_status_cache;
  // The log viewer's secret list and the settings document it was built from.
  std::mutex log_redactor_mutex;
  std::weak_ptr<const json::Value> log_redactor_source;
  std::shared_ptr<const core::LogRedactor> log_redactor;

  double clock() const { return environment_.clock(); }
  double wall_clock() const { return environment_.wall_clock(); }
  std::optional<std::uint64_t> process_probe(std::uint32_t pid) const { return environment_.process_probe(pid); }

 private:
  DesktopApi(json::Value settings, std::shared_ptr<core::Backend> backend, DesktopApiEnvironment environment,
             LaneTable lane_table, std::optional<ExecutableStamp> stamp);

  std::shared_ptr<core::Backend> backend_;
  DesktopApiEnvironment environment_;

  mutable std::shared_mutex settings_mutex_;
  std::shared_ptr<const json::Value> settings_;

  settings::ChangeEvents change_events_;
  mutable std::shared_mutex emitter_mutex_;
  std::shared_ptr<EventEmitter> event_emitter_;
  mutable std::mutex dispatch_mutex_;
  std::shared_ptr<ActionDispatch> dispatch_;
  std::shared_ptr<ActionHandlers> handlers_;
  std::map<std::string, std::unique_ptr<TaskLane>, std::less<>> task_lanes_;

  std::mutex ui_preferences_mutex_;
  std::mutex live_preferences_mutex_;
  json::Object ui_preferences_;
  settings::PendingImportSlot pending_import_;
};

}  // namespace tarvel::api
