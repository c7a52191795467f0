// The engine as the rest of the desktop application sees it: the 29 operations of the
// one engine object, in slot order. The shell hands the engine to the action layer as a
// shared handle of this interface; handlers, the snapshot and the scheduler use nothing
// else of it. The first operation is the settings folder's core query, which this
// interface takes over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"
#include "desktop/platform/tun_service.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/route_endpoint.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::core {

using settings::AppError;
using settings::ControllerEndpoint;

// Owned by the engine; reached here only through shared handles.
class ServiceCoreSession;
struct ExitMonitorState;
struct ClaudeMonitorState;

// The route picker's report: null while no picker runs, else one member per route.
using RoutePicks = json::Value;

// Connections of a bound program through its route's outlet and past it.
struct AppBindingCounts {
  std::uint64_t on_route = 0;
  std::uint64_t off_route = 0;

  friend bool operator==(const AppBindingCounts&, const AppBindingCounts&) = default;
};

class Backend : public settings::Backend {
 public:
  // 1: core_running, inherited.
  // 2: a start completed and the recorded core has ended since.
  virtual bool core_exited() = 0;
  // 3
  virtual std::optional<std::int32_t> core_exit_code() = 0;
  // 4
  virtual void poll_core_log() = 0;
  // 5: starts with the system proxy managed.
  virtual std::expected<void, AppError> start(const json::Value& settings) = 0;
  // 6: stops and restores the system proxy.
  virtual std::expected<void, AppError> stop() = 0;
  // 7
  virtual std::expected<void, AppError> restart() = 0;
  // 8
  virtual std::expected<void, AppError> stop_keep_proxy() = 0;
  // 9
  virtual std::expected<void, AppError> start_keep_proxy(const json::Value& settings) = 0;
  // 10
  virtual std::optional<json::Value> last_start_request() = 0;
  // 11
  virtual void set_last_start_request(json::Value settings) = 0;
  // 12: none while no core runs.
  virtual std::optional<ControllerEndpoint> controller_endpoint() = 0;
  // 13
  virtual bool app_binding_active() = 0;
  // 14: whole-machine capture by the last start request.
  virtual bool captures_all() = 0;
  // 15
  virtual bool manages_system_proxy() = 0;
  // 16
  virtual std::optional<std::uint32_t> core_pid() = 0;
  // 17: null unless the TUN service runs the core.
  virtual std::shared_ptr<ServiceCoreSession> service_session() = 0;
  // 18
  virtual std::shared_ptr<ExitMonitorState> exit_monitor_state() = 0;
  // 19
  virtual std::shared_ptr<ClaudeMonitorState> claude_monitor_state() = 0;
  // 20
  virtual std::optional<std::string> route_fuse_text(std::string_view route) = 0;
  // 21
  virtual RoutePicks route_picks() = 0;
  // 22: the applied endpoint ("127.0.0.1:PORT") while the Windows setting still holds
  // it, else the empty text.
  virtual std::expected<std::string, AppError> check_system_proxy() = 0;
  // 23: no port does nothing.
  virtual std::expected<void, AppError> apply_system_proxy(std::optional<std::uint16_t> port) = 0;
  // 24
  virtual std::expected<void, AppError> restore_system_proxy() = 0;
  // 25: switches the running core in place; `rollback` on the second call that undoes one.
  virtual std::expected<void, AppError> switch_exit(const json::Value& current, const json::Value& target,
                                                    bool rollback) = 0;
  // 26: brings the watcher threads in line with the settings and the running configuration.
  virtual std::expected<void, AppError> apply_route_runtime(const json::Value& settings,
                                                            const json::Value& config) = 0;
  // 27
  virtual std::expected<void, AppError> flush_core_dns(std::string_view member) = 0;
  // 28: the binding at `position` of the document's bindings.
  virtual std::expected<AppBindingCounts, AppError> check_app_bindings(const json::Value& settings,
                                                                       std::size_t position) = 0;
  // 29: the snapshot asks check_system_proxy only when this is true.
  virtual bool system_proxy_check_available() = 0;
};

}  // namespace tarvel::core
