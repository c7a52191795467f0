// The scheduler's job "subscription-refresh": while automatic refresh is on, every
// subscription whose `updated` is 12 hours old is downloaded, merged and committed, one
// at a time, inside the subscription lane and, after the download, the operation slot.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/api/jobs/subscription_usage_job.h"

namespace tarvel::api {

struct SubscriptionRefreshState {
  std::optional<std::string> last_configuration_id;
  std::map<std::string, SubscriptionBackoff, std::less<>> backoff;
};

std::expected<void, settings::AppError> refresh_subscriptions_job(SubscriptionRefreshState& state, DesktopApi& api);

// Seconds since 1970 of an RFC 3339 date-time ("T", "t" or a space between date and time,
// an optional fraction, "Z", "z" or a numeric offset), the fraction dropped.
std::optional<std::int64_t> rfc3339_seconds(std::string_view text);

// The wait before the next attempt after `failures` failures in a row.
double refresh_wait_seconds(std::uint32_t failures);

}  // namespace tarvel::api
