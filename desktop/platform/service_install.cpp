#include "desktop/platform/service_install.h"

#include <fmt/format.h>

#include <thread>

#include "desktop/platform/elevation.h"
#include "desktop/platform/executable_path.h"
#include "desktop/platform/service_files.h"
#include "desktop/platform/tun_service.h"

namespace tarvel::platform {

extern const char* const kServiceInstallerPin;

namespace {

// Windows installs the service from its installer package; Linux runs TarvelServiceSetup, the
// setup program beside Tarvel, through the root helper.
#ifdef _WIN32
constexpr std::string_view kNoSetupPin = "当前版本缺少配套的熔断服务安装包。";
constexpr std::string_view kNoSetup = "找不到当前版本随附的熔断服务安装包。";
constexpr std::string_view kSetupRefused = "熔断服务安装包校验失败。";
constexpr std::string_view kFilesDiffer = "更新后的 Windows 服务文件与当前发行包不一致。";
constexpr std::string_view kServiceIncompatible = "更新后的 Windows 服务与当前桌面版不兼容。";
#else
constexpr std::string_view kNoSetupPin = "当前版本缺少配套的熔断服务安装程序。";
constexpr std::string_view kNoSetup = "找不到当前版本随附的熔断服务安装程序 TarvelServiceSetup。";
constexpr std::string_view kSetupRefused = "熔断服务安装程序校验失败。";
constexpr std::string_view kFilesDiffer = "更新后的 Tarvel TUN 服务文件与当前发行包不一致。";
constexpr std::string_view kServiceIncompatible = "更新后的 Tarvel TUN 服务与当前桌面版不兼容。";
#endif

using settings::AppError;

bool is_true(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }

bool hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::string_view service_installer_pin() { return kServiceInstallerPin; }

std::expected<void, AppError> install_tun_service(const std::optional<std::filesystem::path>& app_dir,
                                                  std::chrono::milliseconds ready_within) {
  if (!hex64(service_installer_pin())) return std::unexpected(AppError::refused(std::string(kNoSetupPin)));
  std::filesystem::path folder;
  if (app_dir) {
    folder = *app_dir;
  } else {
    auto exe = running_executable_path();
    if (!exe) return std::unexpected(exe.error());
    folder = exe->parent_path();
  }
  const std::filesystem::path installer = folder / "TarvelServiceSetup";
  std::error_code ec;
  if (std::filesystem::symlink_status(installer, ec).type() != std::filesystem::file_type::regular) {
    return std::unexpected(AppError::refused(std::string(kNoSetup)));
  }

  auto ran = run_elevated("install-service", {installer.string()});
  if (!ran) return std::unexpected(ran.error());
  if (!*ran) return std::unexpected(AppError::refused("已取消熔断服务更新。"));
  if (**ran == 101) return std::unexpected(AppError::refused(std::string(kSetupRefused)));
  if (**ran != 0) return std::unexpected(AppError::refused(fmt::format("熔断服务更新失败（{}）。", **ran)));
  if (service_file_digests() != ServiceFileDigests::match) {
    return std::unexpected(AppError::refused(std::string(kFilesDiffer)));
  }

  // One attempt's connect may itself wait its 3 s, so the last one ends a little late.
  const auto deadline = std::chrono::steady_clock::now() + ready_within;
  std::expected<json::Value, AppError> policy;
  for (;;) {
    policy = tun_service_call("service_policy", std::nullopt, nullptr);
    if (policy) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(AppError::refused("服务更新后未就绪：" + policy.error().message));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (!policy->is_object() || !is_true(policy->get("guard_switch")) || !is_true(policy->get("mail_verdict")) ||
      !is_true(policy->get("wfp"))) {
    return std::unexpected(AppError::refused(std::string(kServiceIncompatible)));
  }
  return {};
}

std::expected<void, AppError> repair_tun_service(ServiceRepairEngine& engine,
                                                 const std::function<std::expected<void, AppError>()>& install) {
  const bool service_core = engine.core_alive() && engine.core_runs_in_service();
  const bool had_request = engine.has_last_start_request();
  std::expected<void, AppError> installed = install();
  if (!service_core) return installed;
  if (!installed && engine.core_alive()) return installed;
  if (auto stopped = engine.stop_core_keeping_proxy(); !stopped) return stopped;
  if (!had_request) return installed;
  auto started = engine.start_last_request();
  if (started) return installed;
  if (auto restored = engine.restore_system_proxy(); !restored) return restored;
  std::string prefix = installed ? "" : installed.error().message + "。";
  return std::unexpected(AppError::refused(prefix + "原链路恢复失败：" + started.error().message));
}

}  // namespace tarvel::platform
