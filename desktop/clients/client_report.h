// The client check's report: its items, the failing verdict and the repairs a browser
// leak report asks for.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"

namespace tarvel::clients {

// Sends one progress update of a running check to the page.
using ProgressSink = std::function<void(json::Value update)>;

// A fresh report: client, route, status "blocked", launched false, repair null, checks [].
json::Value new_client_report(std::string_view client, std::string_view route);

// Appends {key, label, detail, status} to the report's `checks`.
void append_check_item(json::Value& report, std::string_view key, std::string_view label, std::string_view detail,
                       std::string_view status);

// The same, then {"client", "checks": a copy of all items} to the page.
void add_client_check_item(const ProgressSink& progress, std::string_view client, json::Value& report,
                           std::string_view key, std::string_view label, std::string_view detail,
                           std::string_view status);

// Records the exception "{client}.{mode}" with the item's reason, appends the failing item
// with its fix, and sets `repair` and `detail`. A missing client is "client_missing" also
// when this build cannot download it (`client_missing`), so no "download" repair is offered.
json::Value& client_check_verdict(json::Value& report, std::string_view key, std::string_view label,
                                  std::string_view repair, std::string_view detail, std::string_view advice,
                                  bool client_missing = false);

// The candidate words whose section of a finished report carries an action and leaks (for
// "webrtc" also warns).
std::vector<std::string> browser_report_repairs(std::span<const std::string_view> candidates,
                                                const json::Value& report);

}  // namespace tarvel::clients
