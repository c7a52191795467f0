#include "desktop/api/system/log_queries.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "desktop/api/state/desktop_api.h"
#include "desktop/api/state/settings_helpers.h"
#include "desktop/core/log_viewer.h"
#include "desktop/diagnostics/redaction.h"

namespace tarvel::api {

namespace {

// The diagnostics subsystem's redaction: its secrets of the settings, its patterns (the
// viewer supplies the known values itself) and its private-key block pattern.
class SettingsRedaction final : public core::RedactionRules {
 public:
  std::set<std::string> collect_secret_values(const json::Value& settings) override {
    return diagnostics::collect_secret_values(settings);
  }
  std::string redact_text(std::string_view text) override { return diagnostics::redact_text(text, {}, {}); }
  const text::Regex& private_key_pattern() override { return diagnostics::private_key_pattern(); }
};

// Rebuilt only when the settings document is another one than the list was built from.
std::shared_ptr<const core::LogRedactor> redactor_for(DesktopApi& api, const std::shared_ptr<const json::Value>& settings) {
  static const auto rules = std::make_shared<SettingsRedaction>();
  std::lock_guard lock(api.log_redactor_mutex);
  if (api.log_redactor == nullptr || api.log_redactor_source.lock() != settings) {
    api.log_redactor = std::make_shared<const core::LogRedactor>(core::build_log_redactor(rules, *settings));
    api.log_redactor_source = settings;
  }
  return api.log_redactor;
}

}  // namespace

TaskResult logs(DesktopApi& api, const json::Value& payload) {
  auto settings = locked_settings(api);
  auto redactor = redactor_for(api, settings);
  return framed_reply(core::logs_query(payload, *redactor));
}

}  // namespace tarvel::api
