#include "desktop/api/state/desktop_api.h"

#include <chrono>
#include <thread>
#include <utility>

#include "common/log/log.h"
#include "common/sys/app_clock.h"
#include "desktop/api/state/build_stamp.h"
#include "desktop/api/state/check_helpers.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/checks/exit_round.h"
#include "desktop/checks/exit_stability.h"
#include "desktop/checks/node_tests.h"
#include "desktop/checks/traffic_sampler.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kDesktopLog = "tarvel.desktop";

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

std::shared_ptr<DesktopApi> DesktopApi::create(json::Value settings, std::shared_ptr<core::Backend> backend,
                                               DesktopApiEnvironment environment, LaneTable lane_table) {
  if (!environment.clock) environment.clock = sys::monotonic_seconds;
  if (!environment.wall_clock) environment.wall_clock = unix_time_now;
  if (!environment.traffic_sampler) environment.traffic_sampler = checks::run_traffic_sampler;
  auto stamp = stamp_executable(environment);
  return std::shared_ptr<DesktopApi>(new DesktopApi(std::move(settings), std::move(backend), std::move(environment),
                                                    std::move(lane_table), std::move(stamp)));
}

DesktopApi::DesktopApi(json::Value settings, std::shared_ptr<core::Backend> backend,
                       DesktopApiEnvironment environment, LaneTable lane_table, std::optional<ExecutableStamp> stamp)
    : lanes(std::move(lane_table)),
      last_health_check(sys::kNever),
      node_tests(std::make_shared<checks::NodeTestsState>()),
      latency_worker(std::make_shared<checks::LatencyWorker>(node_tests)),
      exit_stability(std::make_shared<checks::ExitStabilityJob>()),
      executable_stamp(std::move(stamp)),
      traffic_sampler(std::make_shared<checks::TrafficState>()),
      browser_check_context(environment.browser_check_env),
      backend_(std::move(backend)),
      environment_(std::move(environment)) {
  for (const auto& [action, lane] : lanes) {
    if (!task_lanes_.contains(lane)) task_lanes_.emplace(lane, std::make_unique<TaskLane>());
  }
  handlers_ = std::make_shared<ActionHandlers>();
  node_tests->document = checks::initial_node_tests_document();
  exit_stability->document = checks::initial_exit_stability_document();
  exit_stability->core_usable = environment_.core_usable;
  exit_stability->env = checks::default_exit_stability_env();
  if (environment_.read_staged_update) staged_update = environment_.read_staged_update();
  settings_ = std::make_shared<const json::Value>(std::move(settings));
}

std::shared_ptr<DesktopApi> DesktopApi::self() {
  auto strong = weak_from_this().lock();
  if (!strong) fatal("the desktop state is gone while a callback still runs");
  return strong;
}

void release_lane(TaskLane& lane) {
  {
    std::lock_guard lock(lane.mutex);
    lane.busy = false;
  }
  lane.freed.notify_all();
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
  if (emitter) emitter->push_ui_event(name, detail);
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

json::Object DesktopApi::copy_ui_preferences() {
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
