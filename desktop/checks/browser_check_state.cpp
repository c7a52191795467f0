#include "desktop/checks/browser_check_state.h"

namespace tarvel::checks {


BrowserCheckState::BrowserCheckState(std::shared_ptr<BrowserCheckEnv> env)
    : shared(std::make_shared<BrowserCheckShared>(env ? std::move(env) : default_browser_check_env())) {}

json::Value browser_report_or_waiting(const std::optional<json::Value>& report,
                                      const std::optional<json::Object>& opening) {
  if (report && report->truthy()) return *report;
  if (!opening) return json::Value();
  json::Object waiting{{"status", "waiting"}};
  for (const auto& [key, value] : *opening) waiting.set(key, value);
  return waiting;
}

}  // namespace tarvel::checks
