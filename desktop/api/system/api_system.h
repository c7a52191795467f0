// The TUN service and its system guard as the desktop sees them: the guard status report
// (what the service lacks and what the user must do), the TUN adapters that are up, the
// capture prerequisites, and the guard steps the switch actions share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/core/engine_host.h"
#include "desktop/settings/app_error.h"

namespace tarvel::core {
class ServiceCoreSession;
}

namespace tarvel::api {

class DesktopApi;

inline constexpr std::string_view kServiceMissing = "本机尚未安装 Tarvel TUN 服务。";
inline constexpr std::string_view kServiceStopped = "Tarvel TUN 服务已停止。";
inline constexpr std::string_view kServiceUnreadable = "暂时无法读取 Tarvel TUN 服务状态。";
inline constexpr std::string_view kGuardStatusRefused = "服务无法读取熔断状态。";
inline constexpr std::string_view kServiceNotConnected = "服务正在运行，暂未连接。";
inline constexpr std::string_view kServiceUpgrade = "更新后台服务并开启自动熔断。";
#ifdef _WIN32
inline constexpr std::string_view kLegacyServiceRepair = "旧版 Windows 服务无法启动自动熔断，请修复服务。";
inline constexpr std::string_view kGuardAdapterNotReady = "Windows 独立熔断网卡未就绪。";
inline constexpr std::string_view kTunAdaptersUnreadable = "无法检查 Windows TUN 网卡状态。";
#else
inline constexpr std::string_view kLegacyServiceRepair = "旧版 Tarvel TUN 服务无法启动自动熔断，请修复服务。";
// On Linux the guard's adapter is a TUN device of the kernel.
inline constexpr std::string_view kGuardAdapterNotReady = "独立熔断网卡（TUN 设备）未就绪。";
inline constexpr std::string_view kTunAdaptersUnreadable = "无法检查 TUN 网卡状态。";
#endif
inline constexpr std::uint64_t kLegacyServiceSize = 5'355'051;

// The earlier service build that cannot start the automatic guard: its digest (the build
// value; `legacy_service_sha256` of the test endpoints file in test builds).
std::string legacy_service_sha256();

// Findings of the legacy program check per path, size and last-write time, at most four,
// least recently used first. The file is read only when its size is the legacy build's.
class LegacyServiceCache {
 public:
  // Reads a whole file; none when it cannot be read.
  using Reader = std::function<std::optional<std::string>(const std::filesystem::path&)>;
  explicit LegacyServiceCache(Reader reader);

  // Whether the registered program text names the legacy build; false on any failure.
  bool is_legacy(const std::string& registered, const std::string& digest);

 private:
  struct Entry {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    bool legacy = false;
  };
  Reader reader_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The process-wide cache over the file system.
LegacyServiceCache& legacy_service_cache();
// The program path of a registered command line: the quoted part, else the whole text.
std::string registered_program_path(std::string_view registered);

// Builds the report, keeps a copy as the cached report and returns it; never fails.
json::Value guard_status_report(DesktopApi& api);
// Replaces the cached report.
void store_guard_status(DesktopApi& api, json::Value report);
// The guard status action: a fresh report, after telling the page.
std::expected<json::Value, settings::AppError> report_guard_status(DesktopApi& api);

struct TunAdapter {
  std::string friendly_name;
  std::string description;
  std::string adapter_name;
  friend bool operator==(const TunAdapter&, const TunAdapter&) = default;
};

std::expected<std::vector<TunAdapter>, settings::AppError> list_network_adapters();
// Friendly names of the adapters that are up and look like a proxy program's TUN adapter.
std::expected<std::vector<std::string>, settings::AppError> enabled_tun_adapters();

// Whether capture may start now: rights, the per-user proxy setting, TUN adapters up.
std::expected<void, settings::AppError> check_capture_prerequisites(settings::CaptureRights& rights,
                                                                    bool proxy_allowed, bool ignore_guard_adapter);

// The engine's capture checks over the machine.
class MachineCaptureChecks final : public core::CaptureChecks {
 public:
  explicit MachineCaptureChecks(std::shared_ptr<settings::CaptureRights> rights) : rights_(std::move(rights)) {}
  std::expected<void, settings::AppError> check_capture_prerequisites(bool proxy_allowed,
                                                                      bool ignore_guard_adapter) override;
  std::expected<std::vector<std::string>, settings::AppError> enabled_tun_adapters() override;

 private:
  std::shared_ptr<settings::CaptureRights> rights_;
};

// "guard_switch" over the service core's connection (the guard flag set after a good
// reply), or "guard_set" without one.
std::expected<json::Value, settings::AppError> switch_service_guard(DesktopApi& api,
                                                                    const std::shared_ptr<core::ServiceCoreSession>& session,
                                                                    const json::Value& settings,
                                                                    const std::optional<json::Value>& policy);
// Applies the running settings to the core and commits the new ones; refuses to switch on
// while the guard adapter is not active.
std::expected<void, settings::AppError> apply_guard_and_commit(DesktopApi& api, bool on, bool active,
                                                               json::Value settings, const json::Value& running,
                                                               const json::Value& config);
// The guard switch action {"enabled", "tun"}; null or the failure, after its rollback.
std::expected<json::Value, settings::AppError> set_guard_switches(DesktopApi& api, const json::Value& payload);
// Gets the service ready for the guard and, when asked, switches the guard on.
std::expected<json::Value, settings::AppError> prepare_guard_service(DesktopApi& api, const json::Value& payload);
// Writes the exit guard switch into the settings and the running core.
std::expected<json::Value, settings::AppError> set_exit_guard(DesktopApi& api, bool on);

}  // namespace tarvel::api
