// The desktop application's one engine object: everything it knows about the running core,
// each member behind a short lock of its own, and one reentrant lock that whole operations
// on the core (start, stop, restart, switch, runtime apply, DNS flush, binding check) hold.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "desktop/core/backend.h"
#include "desktop/core/core_log_tail.h"
#include "desktop/core/core_process.h"
#include "desktop/core/engine_host.h"
#include "desktop/core/route_runtime.h"
#include "desktop/platform/internet_settings.h"
#include "desktop/platform/system_proxy.h"

namespace tarvel::core {

class CoreEngine : public Backend {
 public:
  explicit CoreEngine(std::shared_ptr<platform::InternetSettingsStore> proxy_store =
                          platform::default_internet_settings_store(),
                      EngineHost host = default_engine_host());
  // Stops a recorded core, then removes a run folder still held.
  ~CoreEngine() override;
  CoreEngine(const CoreEngine&) = delete;
  CoreEngine& operator=(const CoreEngine&) = delete;

  // The Backend operations, in slot order.
  bool core_running() override;
  bool core_exited() override;
  std::optional<std::int32_t> core_exit_code() override;
  void poll_core_log() override;
  std::expected<void, AppError> start(const json::Value& settings) override;
  std::expected<void, AppError> stop() override;
  std::expected<void, AppError> restart() override;
  std::expected<void, AppError> stop_keep_proxy() override;
  std::expected<void, AppError> start_keep_proxy(const json::Value& settings) override;
  std::optional<json::Value> last_start_request() override;
  void set_last_start_request(json::Value settings) override;
  std::optional<ControllerEndpoint> controller_endpoint() override;
  bool app_binding_active() override;
  bool captures_all() override;
  bool manages_system_proxy() override;
  std::optional<std::uint32_t> core_pid() override;
  std::shared_ptr<ServiceCoreSession> service_session() override;
  std::shared_ptr<ExitMonitorState> exit_monitor_state() override;
  std::shared_ptr<ClaudeMonitorState> claude_monitor_state() override;
  std::optional<std::string> route_fuse_text(std::string_view route) override;
  RoutePicks route_picks() override;
  std::expected<std::string, AppError> check_system_proxy() override;
  std::expected<void, AppError> apply_system_proxy(std::optional<std::uint16_t> port) override;
  std::expected<void, AppError> restore_system_proxy() override;
  std::expected<void, AppError> switch_exit(const json::Value& current, const json::Value& target,
                                            bool rollback) override;
  std::expected<void, AppError> apply_route_runtime(const json::Value& settings, const json::Value& config) override;
  std::expected<void, AppError> flush_core_dns(std::string_view member) override;
  std::expected<AppBindingCounts, AppError> check_app_bindings(const json::Value& settings,
                                                               std::size_t position) override;
  bool system_proxy_check_available() override;

  // For the engine's own sequences (launch, stop, switch), which hold the engine lock.
  std::recursive_mutex& engine_lock() { return engine_lock_; }
  void record_process(std::optional<CoreProcess> process);
  std::optional<CoreProcess> take_process();
  // A child core taken out for its stop, the slot left stopping with its pid in the same
  // hold of the lock, so no reader sees the slot empty meanwhile; none (the slot unchanged)
  // when the slot holds no child.
  std::optional<ChildCore> take_child_for_stop();
  void set_endpoint(std::optional<ControllerEndpoint> endpoint);
  void set_session(std::shared_ptr<ServiceCoreSession> session);
  std::shared_ptr<ServiceCoreSession> take_session();
  // A folder replaced or taken out here is deleted with its content.
  void set_run_dir(std::optional<std::filesystem::path> folder);
  std::optional<std::filesystem::path> run_dir() const;
  // Takes the folder out and leaves it on disk.
  std::optional<std::filesystem::path> release_run_dir();
  std::filesystem::path core_log_path() const;
  void set_core_log_path(std::filesystem::path path);
  void set_core_started(bool started) { core_started_.store(started); }
  const EngineHost& host() const { return host_; }
  // The system-proxy state under its lock, for launch and stop.
  std::mutex& system_proxy_mutex() { return proxy_mutex_; }
  platform::SystemProxy& system_proxy_locked() { return system_proxy_; }
  // A tail replaced or taken out here is closed; its unread rest is not classified.
  void set_log_tail(std::optional<CoreLogTail> tail);
  // Takes the tail out and drains it under the tail lock.
  void drain_log_tail();
  void set_app_binding(bool active) { app_binding_.store(active); }
  RouteRuntime& route_runtime() { return runtime_; }

 private:
  struct Liveness {
    bool running = false;
    std::optional<std::int32_t> exit_code;
    std::optional<std::uint32_t> pid;
  };
  Liveness liveness();

  std::mutex proxy_mutex_;
  platform::SystemProxy system_proxy_;
  mutable std::mutex run_dir_mutex_;
  std::optional<std::filesystem::path> run_dir_;
  std::mutex endpoint_mutex_;
  std::optional<ControllerEndpoint> endpoint_;
  std::mutex last_request_mutex_;
  std::optional<json::Value> last_start_request_;
  std::recursive_mutex engine_lock_;
  std::mutex process_mutex_;
  std::optional<CoreProcess> process_;
  std::mutex session_mutex_;
  std::shared_ptr<ServiceCoreSession> session_;
  mutable std::mutex log_path_mutex_;
  std::filesystem::path core_log_path_;
  EngineHost host_;
  std::mutex tail_mutex_;
  std::optional<CoreLogTail> tail_;
  std::atomic<bool> app_binding_{false};
  std::atomic<bool> core_started_{false};
  RouteRuntime runtime_;
};

}  // namespace tarvel::core
