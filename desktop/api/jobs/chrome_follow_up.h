// The watchdog's Chrome steps: the pending Chrome icon binding retried every 15 s, and the
// region of the running Chrome session read every 5 s while a follow state is valid.
#pragma once

#include <expected>

#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;
struct WatchdogState;

// `started` is the run's start time, seconds since 1970. An invalid-JSON error of the
// retry ends the watchdog run.
std::expected<void, settings::AppError> retry_chrome_icon(WatchdogState& state, DesktopApi& api, double started);
void read_chrome_session(WatchdogState& state, DesktopApi& api, double started);

}  // namespace tarvel::api
