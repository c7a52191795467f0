/*
 * Compares what the settings ask for with what the backend reports and turns the first mismatch
 * into a status text. problem tests the core, then the proxy, capture and guard, and returns an
 * empty string when it finds nothing wrong. verify_recovery logs that text as a warning, or the
 * all-clear as info, and returns what to show.
 */
#include "desktop/api/checks/recovery_check.h"

#include <string_view>

#include "common/log/log.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/core/core_process.h"
#include "desktop/settings/system_proxy_port.h"

namespace tarvel::api {

namespace {

constexpr std::string_view kTimeline = "tarvel.timeline";

bool exactly_true(const json::Value* value) { return value != nullptr && value->is_bool() && value->as_bool(); }

std::string problem(core::Backend& backend, const json::Value& settings) {
  if (!backend.core_running()) return "恢复后内核已停止，请检查运行日志。";
  if (backend.manages_system_proxy()) {
    auto port = settings::system_proxy_target_port(settings);
    if (port && *port) {
      auto pointing = backend.check_system_proxy();
      if (!pointing || *pointing != "127.0.0.1:" + std::to_string(**port)) {
        return "内核已启动，但系统代理未指向预期端口，请检查系统代理。";
      }
    }
  }
  if (exactly_true(settings.get("app_capture")) && !backend.app_binding_active()) {
    return "内核已启动，但应用接管尚未恢复，请检查 TUN 状态。";
  }
  if (exactly_true(settings.get("system_guard_enabled"))) {
    auto session = backend.service_session();
    if (!session || !session->system_guard()) return "内核已启动，但系统熔断会话未恢复，请检查服务状态。";
  }
  return {};
}

}  // namespace

std::string verify_recovery(DesktopApi& api, const json::Value& settings) {
  std::string text = problem(api.backend(), settings);
  if (!text.empty()) {
    log::warning(kTimeline, text);
    return text;
  }
  log::info(kTimeline, "代理状态已复核，等待出口复检");
  return "内核已恢复，正在重新核验链路。";
}

}  // namespace tarvel::api
