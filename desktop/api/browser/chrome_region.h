// Chrome's region against the running route's exit: the check (asked by the page, by the
// route's combined check and by the watchdog), the session's override country, and the
// restart of Chrome with the exit's country.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/json/value.h"
#include "desktop/api/checks/route_checks.h"
#include "desktop/browser/chrome_state.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::api {

class DesktopApi;

inline constexpr std::string_view kRegionCheckSource = "check.chrome_region";
inline constexpr double kRegionResultSeconds = 1200;  // a result counts for 20 minutes
inline constexpr double kScheduledRegionSeconds = 900;

// The running route's endpoint: the route `require_running_route` picks, its port, the
// core's controller and the route generation of the moment.
std::expected<settings::RouteEndpoint, settings::AppError> current_route_endpoint(DesktopApi& api);

// One check of the running route. `payload` may name the route it expects; `expected` is
// given only by a scheduled check, which answers null when it has nothing to do.
std::expected<json::Value, settings::AppError> check_chrome_region(DesktopApi& api, const json::Value& payload,
                                                                   const std::optional<settings::RouteEndpoint>& expected);

// The body of the watchdog's `tarvel-chrome-region` thread: the result is dropped, an error
// logged at debug level.
void scheduled_chrome_region_check(DesktopApi& api, const settings::RouteEndpoint& expected);

// The watchdog's step: starts a scheduled check when automatic checks are on, none runs,
// and the last one was for another endpoint or 900 s ago.
void start_scheduled_chrome_region_check(DesktopApi& api);

// The combined check's item "region": the check of the named route, reported.
json::Value chrome_region_check_task(const ReportContext& context, DesktopApi& api, const json::Value& route);

// The override country of the user's Chrome processes: state 0, 1 or 2 for running yes, no
// or unknown, and the one country they agree on (else empty).
browser::ChromeSession chrome_session_country();

// Ends the session's Chrome browsers when `allow_close` (else refuses while one runs) and
// starts the first installed Chrome with the country's override; succeeds once a Chrome
// process shows the override within 5 s.
std::expected<void, settings::AppError> relaunch_chrome_with_region(const std::string& country, bool allow_close);

}  // namespace tarvel::api
