// The browser leak check as the application runs it: the long task `browser_check` and the
// combined checks' wait for its report.
#pragma once

#include "common/json/value.h"
#include "desktop/api/checks/route_checks.h"

namespace tarvel::api {

class DesktopApi;

// The report of one inline browser check through run_check_reported ("browser").
json::Value await_browser_report_slot(const ReportContext& context, DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
