// The TUN service's registration and run state, read from the service registry.
#include <unistd.h>

#include <array>

#include "common/sys/process.h"
#include "desktop/platform/test_endpoints.h"
#include "desktop/platform/tun_service.h"

namespace tarvel::platform {

std::shared_ptr<sys::ServiceManager> tun_service_manager() {
  std::string folder = test_endpoint_text("service_manager_dir").value_or("/var/lib/tarvel/services");
  return std::make_shared<sys::FileServiceManager>(std::move(folder));
}

std::expected<TunServiceHandle, ServiceLookupFailure> open_tun_service() {
  TunServiceHandle handle{tun_service_manager(), std::string(kTunServiceName)};
  auto registered = handle.manager->query_image_path(handle.name);
  if (!registered) return std::unexpected(ServiceLookupFailure::unavailable);
  if (!*registered) return std::unexpected(ServiceLookupFailure::missing);
  return handle;
}

std::expected<TunServiceStatus, ServiceLookupFailure> query_tun_service() {
  auto handle = open_tun_service();
  if (!handle) return std::unexpected(handle.error());
  auto status = handle->manager->query_status(handle->name);
  if (!status) return std::unexpected(ServiceLookupFailure::unavailable);
  // A status left behind by a process that has gone (killed, machine restarted).
  if (!*status || !sys::process_alive((*status)->pid)) return TunServiceStatus{sys::kServiceStopped, 0};
  return TunServiceStatus{static_cast<std::uint32_t>((*status)->state), (*status)->pid};
}

std::string tun_service_state() {
  static constexpr std::array<std::string_view, 7> kStates = {
      "stopped", "start_pending", "stop_pending", "running", "continue_pending", "pause_pending", "paused"};
  auto status = query_tun_service();
  if (!status) return status.error() == ServiceLookupFailure::missing ? "missing" : "unavailable";
  if (status->state < 1 || status->state > kStates.size()) return "unavailable";
  return std::string(kStates[status->state - 1]);
}

std::optional<std::string> tun_service_binary_path() {
  auto handle = open_tun_service();
  if (!handle) return std::nullopt;
  auto path = handle->manager->query_image_path(handle->name);
  if (!path || !*path) return std::nullopt;
  return std::move(**path);
}

bool MachineCaptureRights::is_user_an_admin() { return ::geteuid() == 0; }

}  // namespace tarvel::platform
