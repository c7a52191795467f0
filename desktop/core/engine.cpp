#include "desktop/core/engine.h"

#include "desktop/core/app_bindings.h"
#include "desktop/core/connections.h"
#include "desktop/core/lifecycle.h"
#include "desktop/core/switch.h"

#include <system_error>

#include "desktop/settings/data_dir.h"
#include "desktop/settings/guard_policy.h"

namespace tarvel::core {

namespace {

void remove_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

CoreEngine::CoreEngine(std::shared_ptr<platform::InternetSettingsStore> proxy_store, EngineHost host)
    : system_proxy_(std::move(proxy_store)),
      core_log_path_(settings::data_dir() / "logs" / "core.log"),
      host_(std::move(host)) {}

CoreEngine::~CoreEngine() {
  // The application's quit: a recorded core does not outlive the engine.
  bool recorded;
  {
    std::lock_guard lock(process_mutex_);
    recorded = process_.has_value();
  }
  if (recorded) (void)stop_core(*this, true);
  set_run_dir(std::nullopt);
}

CoreEngine::Liveness CoreEngine::liveness() {
  std::lock_guard lock(process_mutex_);
  Liveness out;
  if (!process_) return out;
  if (auto* child = std::get_if<ChildCore>(&*process_)) {
    out.pid = child->process.id();
    auto ended = child->process.try_wait();
    if (!ended) {
      out.exit_code = 1;  // a failed query counts as ended
    } else if (*ended) {
      out.exit_code = **ended;
    } else {
      out.running = true;
    }
  } else if (auto* stopping = std::get_if<StoppingCore>(&*process_)) {
    out.pid = stopping->pid;
    out.running = true;
  } else {
    const auto& session = std::get<std::shared_ptr<ServiceCoreSession>>(*process_);
    out.pid = session->pid();
    if (session->has_exited()) {
      out.exit_code = 1;
    } else {
      out.running = true;
    }
  }
  return out;
}

bool CoreEngine::core_running() { return liveness().running; }

bool CoreEngine::core_exited() {
  if (!core_started_.load()) return false;
  Liveness l = liveness();
  return l.pid.has_value() && !l.running;
}

std::optional<std::int32_t> CoreEngine::core_exit_code() { return liveness().exit_code; }

void CoreEngine::poll_core_log() {
  std::lock_guard lock(tail_mutex_);
  if (tail_) (void)read_core_log_tail(*tail_);
}

void CoreEngine::set_log_tail(std::optional<CoreLogTail> tail) {
  std::optional<CoreLogTail> old;
  std::lock_guard lock(tail_mutex_);
  old = std::exchange(tail_, std::move(tail));
}

void CoreEngine::drain_log_tail() {
  std::lock_guard lock(tail_mutex_);
  if (tail_) tail_->drain();
  tail_.reset();
}

std::expected<void, AppError> CoreEngine::start(const json::Value& settings) { return start_core(*this, settings, true); }
std::expected<void, AppError> CoreEngine::stop() { return stop_core(*this, true); }
std::expected<void, AppError> CoreEngine::restart() { return restart_core(*this); }
std::expected<void, AppError> CoreEngine::stop_keep_proxy() { return stop_core(*this, false); }
std::expected<void, AppError> CoreEngine::start_keep_proxy(const json::Value& settings) {
  return start_core(*this, settings, false);
}

std::optional<json::Value> CoreEngine::last_start_request() {
  std::lock_guard lock(last_request_mutex_);
  return last_start_request_;
}

void CoreEngine::set_last_start_request(json::Value settings) {
  std::optional<json::Value> old;
  {
    std::lock_guard lock(last_request_mutex_);
    old = std::exchange(last_start_request_, std::move(settings));
  }
}

std::optional<ControllerEndpoint> CoreEngine::controller_endpoint() {
  std::lock_guard lock(endpoint_mutex_);
  return endpoint_;
}

bool CoreEngine::app_binding_active() { return app_binding_.load(); }

bool CoreEngine::captures_all() {
  std::lock_guard lock(last_request_mutex_);
  return last_start_request_ && settings::tun_captures_all(*last_start_request_);
}

bool CoreEngine::manages_system_proxy() { return true; }

std::optional<std::uint32_t> CoreEngine::core_pid() { return liveness().pid; }

std::shared_ptr<ServiceCoreSession> CoreEngine::service_session() {
  {
    std::lock_guard lock(session_mutex_);
    if (!session_) return nullptr;
  }
  auto endpoint = controller_endpoint();
  if (!endpoint) return nullptr;
  const auto* session = std::get_if<ControllerEndpoint::Session>(&endpoint->target);
  if (session == nullptr) return nullptr;
  return std::dynamic_pointer_cast<ServiceCoreSession>(*session);
}

std::shared_ptr<ExitMonitorState> CoreEngine::exit_monitor_state() {
  std::lock_guard lock(runtime_.exit_mutex);
  return runtime_.exit_monitor;
}

std::shared_ptr<ClaudeMonitorState> CoreEngine::claude_monitor_state() {
  std::lock_guard lock(runtime_.claude_mutex);
  return runtime_.claude_monitor;
}

std::optional<std::string> CoreEngine::route_fuse_text(std::string_view route) {
  return core::route_fuse_text(runtime_, route);
}
RoutePicks CoreEngine::route_picks() {
  std::lock_guard lock(runtime_.picker_mutex);
  if (!runtime_.route_picker) return json::Value();
  return route_picks_value(*runtime_.route_picker);
}

std::expected<std::string, AppError> CoreEngine::check_system_proxy() {
  std::lock_guard lock(proxy_mutex_);
  return platform::check_system_proxy(system_proxy_);
}

std::expected<void, AppError> CoreEngine::apply_system_proxy(std::optional<std::uint16_t> port) {
  std::lock_guard lock(proxy_mutex_);
  return platform::apply_system_proxy(system_proxy_, port);
}

std::expected<void, AppError> CoreEngine::restore_system_proxy() {
  std::lock_guard lock(proxy_mutex_);
  return platform::restore_system_proxy(system_proxy_);
}

std::expected<void, AppError> CoreEngine::switch_exit(const json::Value& current, const json::Value& target,
                                                      bool rollback) {
  return core::switch_exit(*this, current, target, rollback);
}
// The route monitors arrive with their own sequences; until then there is nothing to apply.
std::expected<void, AppError> CoreEngine::apply_route_runtime(const json::Value& settings, const json::Value& config) {
  return core::apply_route_runtime(*this, settings, config);
}
std::expected<void, AppError> CoreEngine::flush_core_dns(std::string_view member) {
  return core::flush_core_dns(*this, member);
}
std::expected<AppBindingCounts, AppError> CoreEngine::check_app_bindings(const json::Value& settings,
                                                                         std::size_t position) {
  return core::check_app_bindings(*this, settings, position);
}

bool CoreEngine::system_proxy_check_available() { return true; }

// The launch publishes its session and the stop withdraws it, so the published one is ours.

void CoreEngine::record_process(std::optional<CoreProcess> process) {
  std::optional<CoreProcess> old;
  std::lock_guard lock(process_mutex_);
  old = std::exchange(process_, std::move(process));
}

std::optional<CoreProcess> CoreEngine::take_process() {
  std::lock_guard lock(process_mutex_);
  return std::exchange(process_, std::nullopt);
}

std::optional<ChildCore> CoreEngine::take_child_for_stop() {
  std::lock_guard lock(process_mutex_);
  auto* child = process_ ? std::get_if<ChildCore>(&*process_) : nullptr;
  if (child == nullptr) return std::nullopt;
  ChildCore taken = std::move(*child);
  process_ = StoppingCore{taken.process.id()};
  return taken;
}

void CoreEngine::set_endpoint(std::optional<ControllerEndpoint> endpoint) {
  std::lock_guard lock(endpoint_mutex_);
  endpoint_ = std::move(endpoint);
}

void CoreEngine::set_session(std::shared_ptr<ServiceCoreSession> session) {
  std::lock_guard lock(session_mutex_);
  session_ = std::move(session);
}

std::shared_ptr<ServiceCoreSession> CoreEngine::take_session() {
  std::lock_guard lock(session_mutex_);
  return std::exchange(session_, nullptr);
}

void CoreEngine::set_run_dir(std::optional<std::filesystem::path> folder) {
  std::optional<std::filesystem::path> old;
  {
    std::lock_guard lock(run_dir_mutex_);
    old = std::exchange(run_dir_, std::move(folder));
  }
  if (old && old != run_dir()) remove_folder(*old);
}

std::optional<std::filesystem::path> CoreEngine::run_dir() const {
  std::lock_guard lock(run_dir_mutex_);
  return run_dir_;
}

std::optional<std::filesystem::path> CoreEngine::release_run_dir() {
  std::lock_guard lock(run_dir_mutex_);
  return std::exchange(run_dir_, std::nullopt);
}

std::filesystem::path CoreEngine::core_log_path() const {
  std::lock_guard lock(log_path_mutex_);
  return core_log_path_;
}

void CoreEngine::set_core_log_path(std::filesystem::path path) {
  std::lock_guard lock(log_path_mutex_);
  core_log_path_ = std::move(path);
}

}  // namespace tarvel::core
