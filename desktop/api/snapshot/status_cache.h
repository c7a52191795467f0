// The two slow readings of the snapshot, the system proxy and the TUN service, kept for
// five seconds of application time so that the page's polls in between reuse them.
#pragma once

#include <optional>

#include "common/json/value.h"

namespace tarvel::api {

class DesktopApi;

inline constexpr double kStatusCacheSeconds = 5.0;

struct StatusReadings {
  json::Value system_proxy;  // a text, or null when the reading failed
  json::Value tun_service;   // the service state text
  double read_at = 0;        // application clock, after both readings
};

// The cached readings when younger than five seconds, else fresh ones (cached in turn).
// Held under the cache lock throughout, so concurrent callers share one reading.
StatusReadings status_readings(DesktopApi& api);

}  // namespace tarvel::api
