#include "desktop/checks/browser_check_state.h"

namespace tarvel::checks {

json::Value browser_report_or_waiting(const std::optional<json::Value>& report) {
  if (report) return *report;
  return json::Object{{"status", "waiting"}};
}

}  // namespace tarvel::checks
