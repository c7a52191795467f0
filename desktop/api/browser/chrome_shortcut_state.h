// The Chrome icon binding as the application drives it: the binding's summary for the
// page, the icon endpoint that runs while a valid binding exists, its answer, and the
// region check's follow state that the answer reads.
//
// Lock order: the shortcut lock (desktop/browser), then `app_state_lock`, then the
// endpoint's or a state's own lock, each held briefly.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::api {

class DesktopApi;

// The endpoint of the route running now: none when no core runs, no route is chosen or
// its port is unreadable.
std::optional<settings::RouteEndpoint> running_route_endpoint(DesktopApi& api);

// The stored region check result, only while the route it was made for still runs with
// the same endpoint.
std::optional<json::Value> chrome_follow_state(DesktopApi& api);

// The loopback endpoint the bound icon asks. Starting a running one does nothing; a stop
// with none running does nothing.
std::expected<void, settings::AppError> start_chrome_icon_endpoint(DesktopApi& api);
void stop_chrome_icon_endpoint(DesktopApi& api);

// The endpoint's answer before its check: the running route, its port and the route
// generation, with the country of a fresh region check; null while no route runs
// captured, an operation is in progress or the route cannot be read.
json::Value answer_chrome_icon_query(DesktopApi& api);

// Refreshes the binding's summary (snapshot `chrome_shortcut`), binds Chrome for a pending
// request (or a forced one) once it is installed, and starts or stops the endpoint with
// the binding. The page is told only of a changed summary.
std::expected<void, settings::AppError> retry_pending_chrome_shortcut(DesktopApi& api, bool force);

// Binds `source` (a desktop entry or a Chrome program) so that the icon starts Tarvel's
// launcher, the endpoint started first; the binding read back, null when the record
// vanished meanwhile.
std::expected<json::Value, settings::AppError> bind_chrome_shortcut_with_launcher(DesktopApi& api,
                                                                                  const std::string& source);

}  // namespace tarvel::api
