/*
 * Takes the later of two failure times, one from a marker file and one from the service, and
 * announces it when it is newer than the last one announced. A source that gives no usable time
 * counts as 0, so it cannot win over a real one.
 */
#include "desktop/checks/services/mail_rules.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "desktop/settings/data_dir.h"
#include "desktop/settings/exception_events.h"

namespace tarvel::checks {

std::int64_t mail_rule_marker_ms(const std::filesystem::path& data_dir) {
  std::error_code error;
  auto written = std::filesystem::last_write_time(data_dir / "mail-verdicts" / "rule-request-failed", error);
  if (error) return 0;
  // The file clock may count from another epoch, so the time is converted to the system clock
  // first.
  auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::int64_t service_mail_rule_error_ms(const json::Value& policy) {
  const json::Value* at = policy.get("mail_rule_error_at");
  if (at == nullptr) return 0;
  if (at->is_i64()) return at->as_i64();
  // Compared as unsigned before the cast; a larger value would not fit and gives 0.
  if (at->is_u64() && at->as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(at->as_u64());
  }
  return 0;
}

void check_mail_rules(std::int64_t& last_announced_ms, MailRuleHost& host) {
  std::int64_t local = mail_rule_marker_ms(settings::data_dir());
  std::int64_t service = 0;
  // The service is asked only while its guard or its core could have met the failure.
  if (host.guard_active() || host.core_in_service()) {
    if (auto policy = host.service_policy()) service = service_mail_rule_error_ms(*policy);
  }
  std::int64_t failed_at = std::max(local, service);
  if (failed_at <= last_announced_ms) return;
  // Moved before the notices go out; an equal time then stops at the check above.
  last_announced_ms = failed_at;
  settings::record_exception("check.mail_rules", "rules_unavailable");
  host.set_status_message(std::string(kMailRulesFailed));
  host.show_alert(kMailRulesFailed);
}

}  // namespace tarvel::checks
