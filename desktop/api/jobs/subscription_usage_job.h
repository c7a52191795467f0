// The scheduler's job "subscription-usage": asks each subscription's provider for its
// traffic figures and keeps them per subscription for the page, backing off per
// subscription after failures.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

struct SubscriptionBackoff {
  std::string url;
  double next_at = 0;  // application clock seconds
  std::uint32_t failures = 0;
};

struct SubscriptionUsageState {
  std::map<std::string, SubscriptionBackoff, std::less<>> backoff;  // subscription id text ->
};

// Every run succeeds; failures only mark the report stale.
std::expected<void, settings::AppError> refresh_subscription_usage_job(SubscriptionUsageState& state,
                                                                       DesktopApi& api);

// The wait before the next ask after `failures` failures in a row (0: after a success).
double usage_wait_seconds(std::uint32_t failures);

}  // namespace tarvel::api
