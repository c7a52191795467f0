// A route's whole check set at once: the exit and its reputation, the AI platforms, the
// browser leak check, the guard status, the fingerprint and the Chrome region, each on a
// thread of its own, each result sent to the page the moment it is ready.
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "common/json/value.h"

namespace tarvel::api {

class DesktopApi;

inline constexpr std::string_view kRegionSkipped = "Chrome 地区跟随总览所选链路。";

// What every thread of one run reads: the settings' secrets for redaction, the state
// object through which page events go, and the payload whose `check_id` names the run.
struct ReportContext {
  std::set<std::string> secrets;
  DesktopApi* api = nullptr;
  const json::Value* payload = nullptr;
};

// A check's report, or its failure text.
using CheckOutcome = std::expected<json::Value, std::string>;

// The check result of one outcome (a failure recorded as "check." + name and shown
// redacted as {"error"}), sent to the page as {"observation": {name: result}}.
json::Value run_check_reported(const ReportContext& context, std::string_view name, CheckOutcome outcome);

// The check "guard": a fresh guard status report, the page told of it at once.
json::Value query_guard_status(const ReportContext& context, DesktopApi& api);

// Runs ip, platform, browser, guard, [fingerprint] and [region] at once and sets one
// member of `result` per check; a skipped region is set first. Every thread is joined
// before it returns. A check thread the system refuses to start throws std::runtime_error
// with the system's reason once the started ones have ended.
void run_route_checks_parallel(const ReportContext& context, DesktopApi& api, const json::Value& payload,
                               const json::Value& browser_payload, bool fingerprint, bool overview_route,
                               const json::Value& route, json::Object& result);

}  // namespace tarvel::api
