#include "desktop/api/system/diagnostics_export.h"

#include "desktop/api/state/desktop_api.h"
#include "desktop/settings/file_read.h"
#include "desktop/settings/transfer_services.h"

namespace tarvel::api {

TaskResult export_diagnostics_task(DesktopApi& api) {
  auto host = api.event_emitter();
  if (!host) return std::unexpected(AppError::refused(std::string(settings::window_not_ready)));
  settings::FileDialogRequest options;
  options.filters = {settings::FileDialogFilter{"ZIP", {"zip"}, {}}};
  options.file_name = "Tarvel-diagnostics.zip";
  auto path = host->save_file_dialog(options);
  if (!path) return json::Value();
  auto settings = api.current_settings();
  auto& service = api.environment().diagnostics_service;
  if (!service) return std::unexpected(AppError::refused(std::string(kUnknownAction)));
  if (auto written = service->export_diagnostics(*path, *settings); !written) return std::unexpected(written.error());
  return json::Object{{"detail", "诊断包已保存：" + settings::path_text(*path)}};
}

}  // namespace tarvel::api
