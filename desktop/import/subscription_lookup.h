// Finding a subscription record in the settings document by its `id`, compared as JSON
// values of any kind (a record without `id` has null), and the address check of an edit.
#pragma once

#include <expected>
#include <string_view>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

inline constexpr std::string_view kSubscriptionRemoved = "订阅已移除。";
inline constexpr std::string_view kSubscriptionUrlTaken = "该订阅地址已添加。";

// The first record of `subscriptions` whose `id` equals `id`; null when none (also when
// `subscriptions` is missing or not an array).
const json::Value* find_subscription_by_id(const json::Value& settings, const json::Value& id);
// The same record for editing in place; nothing is removed. kSubscriptionRemoved when none.
std::expected<json::Value*, settings::AppError> find_subscription_entry(json::Value& settings, const json::Value& id);
// Refuses kSubscriptionUrlTaken when another record (by `id`) has the address as its `url`,
// byte for byte.
std::expected<void, settings::AppError> ensure_subscription_url_unique(const json::Value& settings,
                                                                       std::string_view url, const json::Value& id);

}  // namespace tarvel::imports
