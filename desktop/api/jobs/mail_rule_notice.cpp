#include "desktop/api/jobs/mail_rule_notice.h"

#include <mutex>

#include "desktop/api/state/desktop_api.h"
#include "desktop/checks/services/mail_rules.h"

namespace tarvel::api {

namespace {

class StateMailRuleHost final : public checks::MailRuleHost {
 public:
  explicit StateMailRuleHost(DesktopApi& api) : api_(api) {}

  bool guard_active() override {
    std::lock_guard lock(api_.last_guard_status_mutex);
    if (!api_.last_guard_status || !api_.last_guard_status->is_object()) return false;
    const json::Value* active = api_.last_guard_status->get("active");
    return active != nullptr && active->is_bool() && active->as_bool();
  }
  bool core_in_service() override { return api_.backend().service_session() != nullptr; }
  // While the service runs the core, its session holds the service's only connection and
  // the link asks over it; otherwise it connects on its own.
  std::expected<json::Value, std::string> service_policy() override {
    const auto& link = api_.environment().guard_link;
    if (!link) return std::unexpected(std::string("no service link"));
    auto answer = link->call("service_policy", std::nullopt);
    if (!answer) return std::unexpected(std::move(answer.error().message));
    return std::move(*answer);
  }
  void set_status_message(std::string text) override { api_.set_status_message(std::move(text)); }
  void show_alert(std::string_view text) override {
    if (auto shell = api_.event_emitter()) shell->show_alert(text);
  }

 private:
  DesktopApi& api_;
};

}  // namespace

std::expected<void, settings::AppError> check_mail_rules(DesktopApi& api, std::int64_t& last_announced_ms) {
  StateMailRuleHost host(api);
  checks::check_mail_rules(last_announced_ms, host);
  return {};
}

}  // namespace tarvel::api
