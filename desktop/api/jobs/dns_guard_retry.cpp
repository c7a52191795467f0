#include "desktop/api/jobs/dns_guard_retry.h"

#include <exception>
#include <mutex>
#include <string>

#include "common/log/log.h"
#include "common/sys/file_stamp.h"
#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/operation_slot.h"
#include "desktop/api/jobs/watchdog.h"

namespace tarvel::api {

namespace {

constexpr double kRetrySeconds = 10.0;
constexpr std::string_view kTryLater = "DNS 防护暂时无法应用，稍后自动重试。";

std::optional<std::uint32_t> owner_pid(const json::Value& owner) {
  const json::Value* pid = owner.get("pid");
  if (pid == nullptr) return std::nullopt;
  if (pid->is_u64() && pid->as_u64() <= UINT32_MAX) return static_cast<std::uint32_t>(pid->as_u64());
  if (pid->is_double()) {
    double value = pid->as_double();
    if (value >= 0 && value <= UINT32_MAX && value == static_cast<double>(static_cast<std::uint64_t>(value))) {
      return static_cast<std::uint32_t>(value);
    }
  }
  return std::nullopt;
}

// Whether the repair is missing or no longer matches the program and its file.
bool repair_needed(DesktopApi& api, const json::Value& owner) {
  std::lock_guard lock(api.dns_guard_state_mutex);
  const auto& record = api.dns_guard_state;
  if (!record) return true;
  if (owner_pid(owner) != record->pid) return true;
  const json::Value* source = record->details.get("source");
  std::optional<sys::FileStamp> now;
  if (auto stamp = sys::read_file_stamp(source != nullptr && source->is_string() ? source->as_string() : "")) {
    now = *stamp;
  }
  return now != record->stamp;
}

void keep_repair(DesktopApi& api) {
  const auto& find_owner = api.environment().find_system_proxy_owner;
  std::optional<json::Value> owner = find_owner ? find_owner(api) : std::nullopt;
  if (!owner || json::truthy(owner->get("tarvel")) || !repair_needed(api, *owner)) return;
  const auto& repair = api.environment().repair_proxy_software_dns;
  if (!repair) return;
  auto repaired = repair(api, *owner);
  if (repaired) return;
  bool own_text = repaired.error().code == settings::ErrorCode::action_refused ||
                  repaired.error().code == settings::ErrorCode::permission_denied;
  std::string message = own_text ? repaired.error().message : std::string(kTryLater);
  {
    std::lock_guard lock(api.dns_guard_error_mutex);
    if (api.dns_guard_error == message) return;
    api.dns_guard_error = message;
  }
  api.notify_changed();
}

}  // namespace

void retry_dns_guard(DesktopApi& api, const json::Value& settings, double started) {
  if (!json::truthy(settings.get("dns_guard"))) return;
  if (started - api.dns_guard_attempt_at < kRetrySeconds) return;
  api.dns_guard_attempt_at = started;
  if (!try_take_operation_slot(api.operation_slot)) return;
  try {
    keep_repair(api);
  } catch (const std::exception& error) {
    log::error("tarvel.desktop", std::string("DNS 防护检查失败：") + error.what());
  } catch (...) {
    log::error("tarvel.desktop", "DNS 防护检查失败：内部错误");
  }
  release_operation_slot(api.operation_slot);
}

}  // namespace tarvel::api
