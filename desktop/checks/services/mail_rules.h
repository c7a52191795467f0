// The one-time notice that a core could not fetch the server's mail verdict rules: the
// local core's failure marker and the TUN service's report of its own, each newer failure
// announced once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace tarvel::checks {

inline constexpr std::string_view kMailRulesFailed = "请求服务器规则失败，请稍后重试或联系管理员。";

// What the check asks of the desktop.
class MailRuleHost {
 public:
  virtual ~MailRuleHost() = default;
  // The cached guard status holds `active` exactly true.
  virtual bool guard_active() = 0;
  // The running core is run by the TUN service.
  virtual bool core_in_service() = 0;
  // The service's answer to "service_policy"; the failure text is dropped.
  virtual std::expected<json::Value, std::string> service_policy() = 0;
  virtual void set_status_message(std::string text) = 0;
  // One alert box at a time, returning at once.
  virtual void show_alert(std::string_view text) = 0;
};

// mail-verdicts/rule-request-failed in `data_dir`: its last-write time in whole
// milliseconds since 1970, 0 when it cannot be read.
std::int64_t mail_rule_marker_ms(const std::filesystem::path& data_dir);

// The service's `mail_rule_error_at` when it is an integer that fits a signed 64-bit
// number, else 0.
std::int64_t service_mail_rule_error_ms(const json::Value& policy);

// Announces a failure newer than `last_announced_ms` (and moves it there): one exception
// event, the status message and one alert. Never fails.
void check_mail_rules(std::int64_t& last_announced_ms, MailRuleHost& host);

}  // namespace tarvel::checks
