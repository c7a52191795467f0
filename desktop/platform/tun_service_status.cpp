// The TUN service's registration and run state, read from the service registry.
#include <array>

#include "desktop/platform/test_endpoints.h"
#include "desktop/platform/tun_service.h"

namespace tarvel::platform {

std::shared_ptr<sys::ServiceManager> tun_service_manager() {
  std::string folder = test_endpoint_text("service_manager_dir").value_or(std::string(sys::kDefaultServiceManagerDir));
  return std::make_shared<sys::FileServiceManager>(std::move(folder));
}

std::expected<TunServiceHandle, sys::ServiceLookupFailure> open_tun_service() {
  TunServiceHandle handle{tun_service_manager(), std::string(kTunServiceName)};
  if (auto registered = handle.manager->image_path(handle.name); !registered) {
    return std::unexpected(registered.error());
  }
  return handle;
}

std::expected<TunServiceStatus, sys::ServiceLookupFailure> query_tun_service() {
  auto handle = open_tun_service();
  if (!handle) return std::unexpected(handle.error());
  auto status = handle->manager->status(handle->name);
  if (!status) return std::unexpected(status.error());
  return TunServiceStatus{status->state, status->pid};
}

std::string tun_service_state() {
  static constexpr std::array<std::string_view, 7> kStates = {
      "stopped", "start_pending", "stop_pending", "running", "continue_pending", "pause_pending", "paused"};
  auto status = query_tun_service();
  if (!status) return status.error() == sys::ServiceLookupFailure::missing ? "missing" : "unavailable";
  if (status->state < 1 || status->state > kStates.size()) return "unavailable";
  return std::string(kStates[status->state - 1]);
}

std::optional<std::string> tun_service_binary_path() {
  auto handle = open_tun_service();
  if (!handle) return std::nullopt;
  auto path = handle->manager->image_path(handle->name);
  if (!path) return std::nullopt;
  return std::move(*path);
}

}  // namespace tarvel::platform
