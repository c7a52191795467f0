// Installing or repairing the TUN service with the installer shipped beside the desktop,
// run through the elevated helper, then waiting for the new service to answer.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>

#include "desktop/settings/app_error.h"

namespace tarvel::platform {

// The installer's pin: the SHA-256 of the installer built with this release.
std::string_view service_installer_pin();

// `app_dir` is the desktop executable's folder (none: the running program's).
std::expected<void, settings::AppError> install_tun_service(
    const std::optional<std::filesystem::path>& app_dir = std::nullopt,
    std::chrono::milliseconds ready_within = std::chrono::seconds(20));

// What repairing the service needs of the engine (which sits above this folder).
class ServiceRepairEngine {
 public:
  virtual ~ServiceRepairEngine() = default;
  virtual bool core_alive() = 0;
  // The running core is run by the service through a session.
  virtual bool core_runs_in_service() = 0;
  virtual bool has_last_start_request() = 0;
  // Stops the core and leaves the Windows proxy setting as it is.
  virtual std::expected<void, settings::AppError> stop_core_keeping_proxy() = 0;
  virtual std::expected<void, settings::AppError> start_last_request() = 0;
  virtual std::expected<void, settings::AppError> restore_system_proxy() = 0;
};

// Installs, and brings back a service-run core that was running before.
std::expected<void, settings::AppError> repair_tun_service(
    ServiceRepairEngine& engine,
    const std::function<std::expected<void, settings::AppError>()>& install = [] { return install_tun_service(); });

}  // namespace tarvel::platform
