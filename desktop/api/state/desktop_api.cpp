#include "desktop/api/state/desktop_api.h"

#include <chrono>
#include <thread>
#include <utility>

#include "common/log/log.h"
#include "common/sys/app_clock.h"
#include "desktop/api/door/action_tables.h"
#include "desktop/api/system/api_system.h"
#include "desktop/api/state/build_stamp.h"
#include "desktop/api/browser/chrome_shortcut_state.h"
#include "desktop/api/jobs/claude_guard_usage_job.h"
#include "desktop/api/state/check_helpers.h"
#include "desktop/api/browser/chrome_region.h"
#include "desktop/api/state/commit.h"
#include "desktop/api/import/desktop_import_services.h"
#include "desktop/api/checks/exit_samples_store.h"
#include "desktop/api/checks/latency_write_back.h"
#include "desktop/api/jobs/mail_rule_notice.h"
#include "desktop/api/browser/browser_check_task.h"
#include "desktop/api/checks/network_trace_slots.h"
#include "desktop/api/browser/client_checks.h"
#include "desktop/api/snapshot/process_probe.h"
#include "desktop/api/system/proxy_software_slots.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/api/snapshot/ui_preferences.h"
#include "desktop/browser/desktop_launch.h"
#include "desktop/browser/session_processes.h"
#include "desktop/checks/exit/exit_lookups.h"
#include "desktop/clients/local_claude_traces.h"
#include "desktop/checks/exit_round.h"
#include "desktop/checks/exit_stability.h"
#include "desktop/checks/node_tests.h"
#include "desktop/checks/route_check.h"
#include "desktop/checks/pages/split_exits.h"
#include "desktop/core/mihomo_path.h"
#include "desktop/diagnostics/pending_exceptions.h"
#include "desktop/import/cloud_device.h"
#include "desktop/import/ssh_runner.h"
#include "desktop/import/subscription_change.h"
#include "desktop/platform/elevation.h"
#include "desktop/platform/tun_service.h"
#include "desktop/settings/data_dir.h"
#include "desktop/updater/staged_update.h"
#include "desktop/updater/update_manifest.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kDesktopLog = "tarvel.desktop";

std::map<std::string, std::string, std::less<>> build_lanes() {
  std::map<std::string, std::string, std::less<>> lanes;
  for (const auto& action : long_actions()) lanes.emplace(std::string(action.name), std::string(action.lane));
  return lanes;
}

std::optional<ExecutableStamp> stamp_executable(const DesktopApiEnvironment& environment) {
  auto path = environment.executable_path ? environment.executable_path() : std::nullopt;
  if (!path) {
    log::warning(kDesktopLog, "无法读取界面构建版本：cannot find the running executable");
    return std::nullopt;
  }
  auto stamp = ui_build_stamp(*path);
  if (!stamp) {
    log::warning(kDesktopLog, "无法读取界面构建版本：" + stamp.error().text());
    return std::nullopt;
  }
  return ExecutableStamp{*path, *stamp};
}

}  // namespace

void wait_for_exit_stability_worker(DesktopApi& api, double seconds) {
  std::optional<std::jthread> worker;
  {
    std::lock_guard handle(api.exit_stability_worker_mutex);
    worker.swap(api.exit_stability_worker);
  }
  if (!worker || !worker->joinable()) return;
  if (worker->get_id() == std::this_thread::get_id()) {
    worker->detach();
    return;
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  while (true) {
    {
      std::lock_guard running(api.exit_stability->worker_mutex);
      if (!api.exit_stability->worker_running) break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warning(kDesktopLog, "退出时等待出口检测结束超时。");
      worker->detach();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  worker->join();
}

DesktopApiEnvironment default_environment() {
  DesktopApiEnvironment environment;
  environment.clock = sys::app_clock_seconds;
  environment.wall_clock = unix_time_now;
  environment.traffic_sampler = checks::run_traffic_sampler;
  environment.process_probe = process_working_set;
  environment.read_staged_update = updater::read_staged_update;
  environment.update_service = updater::real_update_service();
  environment.executable_path = running_executable;
  environment.catalog_category_ids = catalog_category_ids();
  environment.restart_registrar = std::make_shared<PlatformRestartRegistrar>();
  environment.relaunch_elevated = platform::relaunch_elevated;
  environment.can_relaunch_elevated = platform::can_relaunch_elevated;
  environment.run_exit_stability = checks::run_exit_stability;
  environment.node_checks = checks::real_node_checks();
  environment.check_route = checks::check_route;
  environment.core_usable = [] { return checks::regular_file_present(core::mihomo_path()); };
  environment.system_calls = machine_system_calls();
  environment.save_pending_exceptions = diagnostics::save_pending_exceptions;
  environment.guard_link = std::make_shared<platform::TunGuardServiceLink>();
  environment.guard_status_report = guard_status_report;
  environment.check_claude_connection_job = check_claude_connection_job;
  environment.check_mail_rules = check_mail_rules;
  environment.chrome_follow_state = chrome_follow_state;
  environment.stop_chrome_icon_endpoint = stop_chrome_icon_endpoint;
  environment.lookup_ip_location = [](std::uint16_t port, const std::string& address) {
    return checks::lookup_ip_location(checks::ProxyEndpoint{"127.0.0.1", port}, address);
  };
  environment.lookup_split_exits = [](const clients::CheckTarget& target, const std::string& source,
                                      const std::function<bool()>& still_valid,
                                      bool retry) -> std::expected<json::Value, AppError> {
    auto found = checks::lookup_split_exits(checks::ProxyEndpoint{target.host, target.port}, source, still_valid, retry);
    if (!found) return std::unexpected(AppError::refused(std::move(found.error())));
    return std::move(*found);
  };
  environment.apply_subscription_change = [](const json::Value& settings, const std::string& url,
                                             const std::string& name, const json::Value& download) {
    return imports::apply_subscription_change(settings, url, name, download, std::nullopt);
  };
  environment.import_services = std::make_shared<DesktopImportServices>();
  environment.load_saved_cloud_device = [](const json::Value& device) {
    return imports::load_saved_cloud_device(device, true);
  };
  environment.run_ssh = [](const json::Value& device, const std::string& command, const std::string& input,
                           double timeout) {
    return imports::run_ssh(device, command, input, timeout, imports::find_ssh_executable());
  };
  install_proxy_software_slots(environment);
  environment.diagnostics_service = diagnostics::machine_diagnostics_service();
  // The slot hands over one argument text; an empty one means none.
  environment.shell_execute_as_desktop_user = [](const std::string& program, const std::string& argument) {
    std::vector<std::string> args;
    if (!argument.empty()) args.push_back(argument);
    return browser::shell_execute_as_desktop_user(program, args, std::nullopt);
  };
  install_network_trace_slots(environment);
  install_client_check_slots(environment);
  environment.local_claude_scan = clients::real_local_claude_scan();
  environment.local_claude_cleaner = clients::real_local_claude_cleaner(browser::running_image_names);
  environment.await_browser_report = await_browser_report_slot;
  environment.chrome_session_country = chrome_session_country;
  environment.chrome_region_check_task = chrome_region_check_task;
  environment.scheduled_chrome_region_check = scheduled_chrome_region_check;
  environment.stop_background_checks = [](DesktopApi& api) {
    checks::stop_browser_check_for_quit(*api.browser_check.shared, 6.0);
    checks::stop_latency_worker(*api.latency_worker);
    wait_for_exit_stability_worker(api, 10.0);
  };
  return environment;
}

std::shared_ptr<DesktopApi> DesktopApi::create(json::Value settings, std::shared_ptr<core::Backend> backend,
                                               DesktopApiEnvironment environment) {
  if (!environment.clock) environment.clock = sys::app_clock_seconds;
  if (!environment.wall_clock) environment.wall_clock = unix_time_now;
  if (!environment.traffic_sampler) environment.traffic_sampler = checks::run_traffic_sampler;
  if (!environment.process_probe) environment.process_probe = process_working_set;
  if (!environment.system_calls) environment.system_calls = machine_system_calls();
  auto stamp = stamp_executable(environment);
  auto api = std::shared_ptr<DesktopApi>(
      new DesktopApi(std::move(settings), std::move(backend), std::move(environment), std::move(stamp)));
  std::weak_ptr<DesktopApi> weak = api;
  if (auto services = std::dynamic_pointer_cast<DesktopImportServices>(api->environment_.import_services)) {
    services->attach(weak);
  }
  api->latency_worker->result_store_hook = [weak](const json::Object& nodes,
                                                  const json::Object& results) -> std::expected<void, AppError> {
    auto strong = weak.lock();
    if (!strong) return {};
    return write_measured_latency(*strong, nodes, results);
  };
  api->exit_stability->result_store_hook = [weak](const json::Value& source, const json::Object& nodes,
                                                  const json::Object& results) -> std::expected<void, AppError> {
    auto strong = weak.lock();
    if (!strong) return {};
    return store_exit_samples(*strong, source, nodes, results);
  };
  api->exit_stability->on_change = [weak](const json::Value&) {
    if (auto strong = weak.lock()) strong->notify_changed();
  };
  return api;
}

DesktopApi::DesktopApi(json::Value settings, std::shared_ptr<core::Backend> backend,
                       DesktopApiEnvironment environment, std::optional<ExecutableStamp> stamp)
    : lanes(build_lanes()),
      last_health_check(sys::kNever),
      node_tests(std::make_shared<checks::NodeTestsState>()),
      latency_worker(std::make_shared<checks::LatencyWorker>(node_tests)),
      exit_stability(std::make_shared<checks::ExitStabilityState>()),
      executable_stamp(std::move(stamp)),
      traffic_sampler(std::make_shared<checks::TrafficState>()),
      browser_check(environment.browser_check_env),
      backend_(std::move(backend)),
      environment_(std::move(environment)) {
  for (const auto& action : long_actions()) {
    if (!task_lanes_.contains(action.lane)) task_lanes_.emplace(std::string(action.lane), std::make_unique<TaskLane>());
  }
  handlers_ = std::make_shared<ActionHandlers>();
  node_tests->document = checks::initial_node_tests_document();
  exit_stability->document = checks::initial_exit_stability_document();
  exit_stability->core_usable = environment_.core_usable;
  exit_stability->env = checks::default_exit_stability_env();
  ui_preferences_ = load_ui_preferences(settings, settings::data_dir() / "ui-preferences.json");
  if (environment_.read_staged_update) staged_update = environment_.read_staged_update();
  settings_ = std::make_shared<const json::Value>(std::move(settings));
}

std::shared_ptr<DesktopApi> DesktopApi::self() {
  auto strong = weak_from_this().lock();
  if (!strong) fatal("the desktop state is gone while a callback still runs");
  return strong;
}

void DesktopApi::set_dispatch(std::shared_ptr<ActionDispatch> dispatch) {
  std::lock_guard lock(dispatch_mutex_);
  dispatch_ = std::move(dispatch);
}

ActionDispatch& DesktopApi::dispatch() const {
  std::lock_guard lock(dispatch_mutex_);
  if (!dispatch_) fatal("action dispatch is not installed");
  return *dispatch_;
}

void DesktopApi::set_action_handlers(std::shared_ptr<ActionHandlers> handlers) {
  std::lock_guard lock(dispatch_mutex_);
  handlers_ = std::move(handlers);
}

ActionHandlers& DesktopApi::action_handlers() const {
  std::lock_guard lock(dispatch_mutex_);
  return *handlers_;
}

TaskLane& DesktopApi::task_lane(std::string_view lane) {
  auto found = task_lanes_.find(lane);
  if (found == task_lanes_.end()) fatal("no lane named " + std::string(lane));
  return *found->second;
}

void DesktopApi::set_event_emitter(std::shared_ptr<EventEmitter> emitter) {
  {
    std::unique_lock lock(emitter_mutex_);
    event_emitter_ = emitter;
  }
  change_events_.attach_shell_callbacks(std::move(emitter));
}

std::shared_ptr<EventEmitter> DesktopApi::event_emitter() const {
  std::shared_lock lock(emitter_mutex_);
  return event_emitter_;
}

ConfigCalls& DesktopApi::config_calls() const {
  if (!environment_.config_calls) fatal("the configuration client is not installed");
  return *environment_.config_calls;
}

settings::CaptureRights& DesktopApi::capture_rights() const {
  if (!environment_.capture_rights) fatal("the capture rights are not installed");
  return *environment_.capture_rights;
}

void DesktopApi::replace_settings(json::Value document) {
  auto handle = std::make_shared<const json::Value>(std::move(document));
  std::unique_lock lock(settings_mutex_);
  settings_.swap(handle);
}

void DesktopApi::emit_page_event(std::string_view name, const json::Value& detail) {
  auto emitter = event_emitter();
  if (emitter) emitter->push_page_event(name, detail);
}

void DesktopApi::reset_route_health() {
  {
    std::lock_guard state(app_state_lock);
    route_generation.fetch_add(1);
    std::lock_guard lock(route_health_mutex);
    route_health.clear();
  }
  notify_changed();
}

std::shared_ptr<const json::Value> DesktopApi::current_settings() {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

std::shared_ptr<const json::Value> DesktopApi::settings() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

json::Object DesktopApi::live_preferences() {
  std::lock_guard lock(live_preferences_mutex_);
  return ui_preferences_;
}

void DesktopApi::set_live_preferences(json::Object preferences) {
  std::lock_guard lock(live_preferences_mutex_);
  ui_preferences_ = std::move(preferences);
}

settings::WindowHost* DesktopApi::window_host() {
  // The shell registers its handle once and keeps it for the life of the program.
  return event_emitter().get();
}

void DesktopApi::notify_changed() { change_events_.notify_changed(); }

std::expected<void, AppError> DesktopApi::commit_settings(json::Value document, bool raise_generation,
                                                          bool backup) {
  return dispatch().commit_settings(std::move(document), raise_generation, backup);
}

void DesktopApi::set_status_message(std::string text) { dispatch().set_status_message(std::move(text)); }

bool DesktopApi::can_capture_apps() const { return api::can_capture_apps(capture_rights()); }

bool DesktopApi::offers_elevated_relaunch() const {
  const auto& can = environment().can_relaunch_elevated;
  return can && can();
}

std::expected<json::Value, AppError> DesktopApi::generate_core_config(const json::Value& settings,
                                                                      bool diagnostics) {
  return config_calls().generate_core_config(settings, diagnostics);
}

}  // namespace tarvel::api
