// The watchdog's DNS guard step: while the DNS guard is on and another local program
// serves the system proxy, the DNS repair of that program is made again every 10 s when it
// is missing, the program was restarted or its configuration file was written again.
#pragma once

#include "common/json/value.h"

namespace tarvel::api {

class DesktopApi;

// `started` is the watchdog run's start time, seconds since 1970.
void retry_dns_guard(DesktopApi& api, const json::Value& settings, double started);

}  // namespace tarvel::api
