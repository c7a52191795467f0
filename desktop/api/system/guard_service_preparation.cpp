// Getting the TUN service ready for the system guard: opening its setup program, asking
// the system to start it, or repairing its files, then (when asked) waiting for it and
// switching the guard on.
#include <chrono>
#include <thread>

#include "common/sync/named_thread.h"
#include "common/sys/process.h"
#include "desktop/api/state/action_handlers.h"
#include "desktop/api/system/api_system.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/routes/route_actions.h"
#include "desktop/browser/desktop_launch.h"
#include "desktop/platform/elevation.h"
#include "desktop/platform/install_paths.h"
#include "desktop/platform/service_files.h"
#include "desktop/platform/service_install.h"
#include "desktop/platform/tun_service.h"

namespace tarvel::api {

using settings::AppError;
using Result = ActionHandlers::Result;

namespace {

constexpr std::string_view kServiceProgramUnreadable = "无法读取已注册的熔断服务程序。";
constexpr std::string_view kGuardEnabled = "TUN 防护已开启。";
constexpr std::string_view kServiceNotReady = "熔断服务未就绪。";
constexpr std::string_view kServiceStartFailed = "未能启动 Tarvel TUN 服务。";
constexpr std::string_view kStartRequested = "已请求启动服务。";
constexpr std::string_view kConnecting = "正在连接服务。";
constexpr std::string_view kSetupOpened = "已打开服务安装向导。";
constexpr std::string_view kReadyHint = "服务就绪后即可启用自动熔断。";
#ifdef _WIN32
constexpr std::string_view kSetupMissing = "请通过正式安装包装入或修复 Tarvel TUN 服务。";
constexpr std::string_view kWaitTimedOut = "熔断服务未就绪，请检查 Windows 服务状态。";
#else
constexpr std::string_view kSetupMissing = "找不到服务安装程序 TarvelServiceSetup，请重新安装 Tarvel。";
constexpr std::string_view kWaitTimedOut = "熔断服务未就绪，请检查 TarvelTunService 服务的状态。";
#endif
constexpr std::string_view kSetupProgram = "TarvelServiceSetup";
constexpr std::string_view kStartServiceAction = "start-service";
constexpr double kWatchWindow = 180.0;
constexpr auto kWaitLimit = std::chrono::seconds(20);
constexpr auto kPollPeriod = std::chrono::milliseconds(250);

bool is_true(const json::Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

json::Value fresh_report(DesktopApi& api) {
  const auto& slot = api.environment().guard_status_report;
  json::Value report = slot ? slot(api) : guard_status_report(api);
  api.notify_changed();
  return report;
}

// The engine as the service repair sees it.
class RepairEngine final : public platform::ServiceRepairEngine {
 public:
  explicit RepairEngine(core::Backend& engine) : engine_(engine) {}
  bool core_alive() override { return engine_.core_running(); }
  bool core_runs_in_service() override { return engine_.service_session() != nullptr; }
  bool has_last_start_request() override { return engine_.last_start_request().has_value(); }
  std::expected<void, AppError> stop_core_keeping_proxy() override { return engine_.stop_keep_proxy(); }
  std::expected<void, AppError> start_last_request() override {
    std::optional<json::Value> last = engine_.last_start_request();
    if (!last) return {};
    return engine_.start_keep_proxy(*last);
  }
  std::expected<void, AppError> restore_system_proxy() override { return engine_.restore_system_proxy(); }

 private:
  core::Backend& engine_;
};

std::expected<void, AppError> repair_service(DesktopApi& api) {
  RepairEngine engine(api.backend());
  return platform::repair_tun_service(engine);
}

// Starts the setup program without arguments and does not wait for it; while elevated,
// as the desktop user.
std::expected<void, AppError> open_setup_program(DesktopApi& api) {
  std::optional<std::filesystem::path> setup = platform::installed_app_path(kSetupProgram);
  if (!setup) return std::unexpected(AppError::refused(std::string(kSetupMissing)));
  if (api.capture_rights().is_user_an_admin()) {
    const auto& shell = api.environment().shell_execute_as_desktop_user;
    if (!shell) return std::unexpected(AppError::refused(std::string(browser::kNoDesktopUser)));
    return shell(setup->string(), std::string());
  }
  sys::SpawnOptions options;
  options.stdin_mode = sys::Stdio::Null;
  options.stdout_mode = sys::Stdio::Null;
  options.stderr_mode = sys::Stdio::Null;
  sys::Command command;
  command.program = setup->string();
  auto started = sys::spawn(command, options);
  if (!started) return std::unexpected(AppError::io(started.error()));
  // Nobody waits for the program; a detached reaper keeps it from lingering as a zombie
  // (without a thread it lingers until Tarvel ends: the program runs all the same).
  (void)sync::spawn_detached_named("tarvel-reaper",
                                   [process = std::make_shared<sys::Process>(std::move(*started))] { (void)process->wait(); });
  return {};
}

std::expected<void, AppError> request_service_start() {
  auto ran = platform::run_elevated(kStartServiceAction, {std::string(platform::kTunServiceName)});
  if (!ran || !*ran || **ran != 0) return std::unexpected(AppError::refused(std::string(kServiceStartFailed)));
  return {};
}

// Waits up to 20 s for the service to answer, then switches the guard on.
Result wait_and_enable(DesktopApi& api, const json::Value& switch_payload) {
  const auto limit = std::chrono::steady_clock::now() + kWaitLimit;
  for (;;) {
    if (api.capture_rights().tun_service_state() == "running") {
      const auto& link = api.environment().guard_link;
      if (link && link->call("guard_status", std::nullopt)) return set_guard_switches(api, switch_payload);
    }
    if (std::chrono::steady_clock::now() >= limit) return std::unexpected(AppError::refused(std::string(kWaitTimedOut)));
    std::this_thread::sleep_for(kPollPeriod);
  }
}

}  // namespace

Result prepare_guard_service(DesktopApi& api, const json::Value& payload) {
  const bool enable = is_true(payload.get("enable_after_update"));
  const json::Value* tun_member = payload.get("tun");
  const bool tun = is_true(tun_member);
  if (enable && tun) {
    const json::Value* routes = api.current_settings()->get("routes");
    if (routes == nullptr || !routes->is_array() || routes->as_array().empty()) {
      return std::unexpected(AppError::refused(std::string(kCreateRouteFirst)));
    }
  }
  json::Value report = fresh_report(api);
  if (is_true(payload.get("sync_installed"))) {
    auto repair = platform::verify_service_files();
    if (!repair) return std::unexpected(repair.error());
    if (*repair) {
      if (auto repaired = repair_service(api); !repaired) return std::unexpected(repaired.error());
    }
    return fresh_report(api);
  }
  json::Value switch_payload =
      json::Object{{"enabled", true}, {"tun", tun_member != nullptr && tun_member->is_bool() && tun_member->as_bool()}};
  const json::Value* action_member = report.is_object() ? report.get("service_action") : nullptr;
  std::optional<std::string> action;
  if (action_member != nullptr && action_member->is_string()) action = action_member->as_string();

  if (enable) {
    platform::ServiceFileDigests files = platform::service_file_digests();
    if (files == platform::ServiceFileDigests::cannot_tell && action != "install") {
      return std::unexpected(AppError::refused(std::string(kServiceProgramUnreadable)));
    }
    if (files == platform::ServiceFileDigests::differ || action == "install") {
      if (auto repaired = repair_service(api); !repaired) return std::unexpected(repaired.error());
      if (auto switched = set_guard_switches(api, switch_payload); !switched) return switched;
      return json::Value(json::Object{{"detail", std::string(kGuardEnabled)}});
    }
    if (!report.is_object() || action_member == nullptr || action_member->is_null()) {
      return set_guard_switches(api, switch_payload);
    }
    if (action != "start" && action != "retry") {
      const json::Value* error = report.get("error");
      return std::unexpected(
          AppError::refused(error != nullptr && error->is_string() ? error->as_string() : std::string(kServiceNotReady)));
    }
  }

  std::string_view message;
  if (!action) {
    return report;
  } else if (*action == "start") {
    if (auto started = request_service_start(); !started) return std::unexpected(started.error());
    message = kStartRequested;
  } else if (*action == "retry") {
    message = kConnecting;
  } else {
    if (auto opened = open_setup_program(api); !opened) return std::unexpected(opened.error());
    message = kSetupOpened;
  }

  if (enable) return wait_and_enable(api, switch_payload);
  api.guard_service_wait_until.exchange(api.wall_clock() + kWatchWindow);
  return json::Value(json::Object{{"detail", std::string(message) + std::string(kReadyHint)}});
}

Result ActionHandlers::prepare_guard_service(DesktopApi& api, const json::Value& payload) {
  return api::prepare_guard_service(api, payload);
}

}  // namespace tarvel::api
