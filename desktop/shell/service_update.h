// The service step of the first start of a freshly installed release: the TUN service is
// brought to this release's files before anything else runs, with a status file beside
// the update-ready marker that the update worker reads.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/settings/app_error.h"

namespace tarvel::shell {

struct ServiceUpdateSteps {
  // True when the installed service must be updated.
  std::function<std::expected<bool, settings::AppError>()> verify_service_files;
  std::function<std::expected<void, settings::AppError>()> install_tun_service;
};
// The platform's own check and installer.
ServiceUpdateSteps platform_service_update_steps();

// Why the step failed: a refused marker, the service check or the installation.
struct ServiceUpdateFailure {
  std::string text;
  friend bool operator==(const ServiceUpdateFailure&, const ServiceUpdateFailure&) = default;
};

inline constexpr std::string_view kInvalidReadyMarker = "无效的更新就绪标记。";

// The failure, when the step failed; the status file is the marker's path with ".service"
// appended, holding "installing", then "installed" or "failed".
std::optional<ServiceUpdateFailure> finish_service_update(const std::filesystem::path& update_ready,
                                                          const ServiceUpdateSteps& steps);

// The ERROR line and the box of a failed step.
std::string service_update_failure_log(const ServiceUpdateFailure& failure);
std::string service_update_failure_box(const ServiceUpdateFailure& failure);

}  // namespace tarvel::shell
