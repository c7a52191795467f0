#include "desktop/shell/desktop_run.h"

#include <chrono>

#include "common/log/log.h"
#include "desktop/api/system/api_system.h"
#include "desktop/api/state/commit.h"
#include "desktop/api/state/config_calls.h"
#include "desktop/api/door/composition.h"
#include "desktop/api/door/dispatch.h"
#include "desktop/checks/claude_monitor.h"
#include "desktop/checks/exit_probe.h"
#include "desktop/core/config_client.h"
#include "desktop/checks/route_check.h"
#include "desktop/checks/route_picker.h"
#include "desktop/core/engine.h"
#include "desktop/core/mihomo_path.h"
#include "desktop/diagnostics/app_log.h"
#include "desktop/platform/internet_settings.h"
#include "desktop/platform/restart.h"
#include "desktop/platform/system_proxy.h"
#include "desktop/platform/tun_service.h"
#include "desktop/settings/app_dir.h"
#include "desktop/settings/data_dir.h"
#include "desktop/shell/api_backend.h"
#include "desktop/shell/build_app.h"
#include "desktop/shell/message_boxes.h"
#include "desktop/shell/service_update.h"
#include "desktop/shell/session_marker.h"
#include "desktop/shell/start_rules.h"
#include "desktop/shell/startup_cleanup.h"
#include "desktop/shell/theme.h"
#include "desktop/shell/ui_record.h"

namespace tarvel::shell {

std::shared_ptr<api::DesktopApi> build_desktop_api(json::Value settings) {
  auto rights = std::make_shared<platform::MachineCaptureRights>();
  core::EngineHost host = core::machine_engine_host(rights);
  host.capture = std::make_shared<api::MachineCaptureChecks>(rights);
  auto engine = std::make_shared<core::CoreEngine>(platform::default_internet_settings_store(), std::move(host));
  engine->set_core_log_path(settings::data_dir() / "logs" / "core.log");
  checks::install_exit_probe(*engine);
  engine->route_runtime().install_loops(checks::route_picker_loops());
  checks::install_route_listener_checks();
  engine->route_runtime().install_loops(checks::claude_monitor_loops());
  api::DesktopApiEnvironment environment = api::default_environment();
  environment.capture_rights = rights;
  environment.config_calls = std::make_shared<api::EngineConfigCalls>(core::config_client());
  environment.restart_registrar = std::make_shared<api::PlatformRestartRegistrar>();
  environment.guard_link = std::make_shared<platform::TunGuardServiceLink>();
  auto api = api::compose_desktop_api(std::move(settings), std::move(engine), std::move(environment));
  api->set_dispatch(std::make_shared<api::ActionDispatcher>(api, std::make_shared<api::SettingsCommit>(api)));
  api->set_action_handlers(std::make_shared<api::ActionHandlers>());
  return api;
}

namespace {

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void register_initial_restart(api::DesktopApi& api, const LaunchArgs& args) {
  std::lock_guard lock(api.restart_registration_mutex);
  platform::RestartRegistration registration;
  registration.home = platform::restart_home();
  api.restart_registration = std::move(registration);
  api.environment().restart_registrar->register_restart(*api.restart_registration, initial_restart_mode(args));
}

// Cores and proxy settings of an earlier run; the error text of the first failure.
std::optional<std::string> clean_up_earlier_run() {
  std::filesystem::path data = settings::data_dir();
  std::filesystem::path app = settings::app_dir();
  auto ended = end_leftover_cores(core::mihomo_path(), leftover_core_markers(data, app));
  platform::SystemProxy proxy(platform::default_internet_settings_store());
  auto restored = platform::restore_system_proxy(proxy);
  if (ended && restored) {
    remove_core_run_folders(data, app);
    return std::nullopt;
  }
  return !ended ? ended.error() : restored.error().message;
}

}  // namespace

int run_desktop_app(const LaunchArgs& args, std::optional<json::Value> settings) {
  const std::int64_t started_ms = now_ms();
  MarkerWrite marker = write_session_marker(started_ms);
#ifdef _WIN32
  if (args.recover) log::info("tarvel_lib::shell", "Tarvel 已由 Windows 自动重启。");
#else
  // Nothing restarts Tarvel on Linux: --recover was given by hand.
  if (args.recover) log::info("tarvel_lib::shell", "Tarvel 以恢复模式（--recover）启动。");
#endif
  // Kept for the notice after an automatic restart.
  std::optional<std::shared_future<bool>> crash_check = start_crash_check(marker.previous, args.recover, started_ms);

  std::optional<std::filesystem::path> update_ready;
  if (args.update_ready) {
    update_ready = *args.update_ready;
    if (auto failure = finish_service_update(*update_ready, platform_service_update_steps())) {
      log::error("tarvel_lib::shell", service_update_failure_log(*failure));
      make_message_boxes(true)->show_message_box(service_update_failure_box(*failure), false);
      diagnostics::flush_log();
      if (marker.written) remove_session_marker(*marker.written);
      return 1;
    }
  }
  std::optional<std::string> ready_version = read_desktop_ui_record(update_ready);

  std::shared_ptr<api::DesktopApi> api;
  if (settings) {
    api = build_desktop_api(std::move(*settings));
    register_initial_restart(*api, args);
  }

  int code = 1;
  if (auto failure = clean_up_earlier_run()) {
    make_message_boxes(true)->show_message_box("Tarvel 启动失败：" + *failure, false);
  } else if (api) {
    auto backend = std::make_shared<ApiBackend>(api, desktop_prefers_dark);
    code = build_app(backend, launch_options_from(args, std::move(ready_version)), std::move(crash_check));
  }
  diagnostics::flush_log();

  if (api) {
    {
      std::lock_guard lock(api->restart_registration_mutex);
      platform::unregister_restart(api->restart_registration);
    }
    // Released while the marker still stands, so a crash in its teardown is found at the
    // next start.
    api.reset();
  }
  if (marker.written) remove_session_marker(*marker.written);
  return code;
}

}  // namespace tarvel::shell
