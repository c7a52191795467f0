// What the Chrome integration keeps for the page, each part under its own lock: the
// region check's flag and its result with the route endpoint it was made on, the country
// of the region-launched session, whether Chrome runs, and the shortcut state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/route_endpoint.h"

namespace tarvel::browser {

struct ChromeFollowState {
  settings::RouteEndpoint endpoint;
  json::Value result;  // the region check's result
};

// The route endpoint and start (seconds since 1970) of the latest region check; the
// watchdog reads it to pace scheduled checks.
struct RegionCheckMark {
  settings::RouteEndpoint target;
  double started_at = 0;  // seconds since 1970
  double marked_at = 0;   // the application's monotonic clock, by which the mark ages
};

// What the running Chrome processes say of their region override: state 0 with the country
// they agree on (else empty), 1 when none carries one, 2 when they cannot be listed.
struct ChromeSession {
  std::uint8_t state_code = 2;
  std::string country;
  bool operator==(const ChromeSession&) const = default;
};

struct ChromeState {
  std::mutex region_checking_mutex;
  bool region_checking = false;
  std::condition_variable region_checking_done;  // woken when `region_checking` clears
  std::mutex chrome_follow_record_mutex;
  std::optional<RegionCheckMark> chrome_follow_record;
  std::mutex chrome_session_reading_mutex;
  ChromeSession chrome_session_reading;  // the last one taken
  std::mutex running_mutex;
  std::optional<bool> running;  // none while unknown
  std::mutex shortcut_mutex;
  json::Value shortcut = json::Object{{"bound", false}};  // until the first refresh
  std::mutex follow_mutex;
  std::optional<ChromeFollowState> follow;
};

}  // namespace tarvel::browser
