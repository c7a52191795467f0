// A provider's fresh node list merged into a copy of the settings: every provider node
// keeps the local name of its first merge and its roles, group and expected exit; a node
// the provider dropped stays while a route, a saved profile's route or a cloud device
// uses it, and is deleted otherwise. Nothing is written or committed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/subscriptions.h"

namespace tarvel::imports {

inline constexpr std::string_view kNoValidNodes = "订阅未返回有效节点。";

// The position in `subscriptions` of the record whose `url` is the address byte for
// byte, after appending a new record (fresh random `id`, the address) when there is none.
std::expected<std::size_t, settings::AppError> ensure_subscription_for_url(json::Value& settings, std::string_view url);

struct MergedSubscription {
  std::size_t index = 0;
  settings::Subscription record;
};

// Merges `nodes` (provider name -> node, in the provider's order) into `settings` in place
// and gives the subscription's index and rewritten record, which the caller writes back.
// On failure the copy may be half changed: callers drop it.
std::expected<MergedSubscription, settings::AppError> refresh_subscription(json::Value& settings, std::string_view url,
                                                                           const json::Object& nodes,
                                                                           std::uint64_t skipped);

}  // namespace tarvel::imports
