/*
 * Brings the TUN service up to date in a fixed order: check the marker path, ask whether an update
 * is needed, then install while a status file records the progress. The two platform actions come
 * in as functions, so the order can be run without a real service.
 */
#include "desktop/shell/service_update.h"

#include <fmt/format.h>

#include "desktop/platform/service_files.h"
#include "desktop/platform/service_install.h"
#include "desktop/settings/atomic_write.h"
#include "desktop/shell/ui_record.h"

namespace tarvel::shell {

ServiceUpdateSteps platform_service_update_steps() {
  return ServiceUpdateSteps{[] { return platform::verify_service_files(); },
                            [] { return platform::install_tun_service(); }};
}

std::optional<ServiceUpdateFailure> finish_service_update(const std::filesystem::path& update_ready,
                                                          const ServiceUpdateSteps& steps) {
  auto failed = [](std::string text) { return ServiceUpdateFailure{std::move(text)}; };
  // A refused marker ends the step before the service is checked or a file is written.
  std::optional<std::filesystem::path> marker = check_ready_marker_path(update_ready);
  if (!marker) return failed(std::string(kInvalidReadyMarker));
  auto needed = steps.verify_service_files();
  if (!needed) return failed(needed.error().message);
  // Nothing to update is a success and leaves no status file.
  if (!*needed) return std::nullopt;
  // Appended to the whole path: ready-t1 gives ready-t1.service.
  std::filesystem::path status = marker->string() + ".service";
  // Must be on disk before the installer starts; if it cannot be written, nothing is installed.
  if (auto written = settings::write_file_atomically(status, "installing"); !written) {
    return failed(written.error().message);
  }
  auto installed = steps.install_tun_service();
  // The result of writing "failed" is dropped, so the caller gets the installer's own error.
  if (!installed) {
    (void)settings::write_file_atomically(status, "failed");
    return failed(installed.error().message);
  }
  if (auto written = settings::write_file_atomically(status, "installed"); !written) {
    return failed(written.error().message);
  }
  return std::nullopt;
}

#ifdef _WIN32
std::string service_update_failure_log(const ServiceUpdateFailure& failure) {
  return fmt::format("Windows 服务未完成更新：{}", failure.text);
}

std::string service_update_failure_box(const ServiceUpdateFailure& failure) {
  return fmt::format("Windows 服务未完成更新，无法启用这个桌面版本。{}", failure.text);
}
#else
std::string service_update_failure_log(const ServiceUpdateFailure& failure) {
  return fmt::format("Tarvel TUN 服务未完成更新：{}", failure.text);
}

std::string service_update_failure_box(const ServiceUpdateFailure& failure) {
  return fmt::format("Tarvel TUN 服务未完成更新，无法启用这个桌面版本。{}", failure.text);
}
#endif

}  // namespace tarvel::shell
