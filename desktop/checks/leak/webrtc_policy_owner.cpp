#include <fmt/format.h>

#include "desktop/browser/webrtc_policy_state.h"
#include "desktop/checks/leak/leak_report.h"
#include "desktop/settings/data_dir.h"

namespace tarvel::checks {

json::Value read_webrtc_policy_owner() {
  browser::BrowserPolicyState values = browser::read_browser_policy_values();
  auto sid = browser::caller_sid_string();
  std::expected<browser::Backup, settings::AppError> owner =
      sid ? browser::read_webrtc_policy_backup(settings::data_dir(), *sid) : std::unexpected(sid.error());
  if (owner) return browser::webrtc_policy_status(values, *owner);
  json::Value status = browser::webrtc_policy_status(values, browser::Backup{});
  status.as_object().set("error", json::Value(fmt::format("无法读取当前用户的 WebRTC 策略归属记录：{}", owner.error().message)));
  return status;
}

}  // namespace tarvel::checks
