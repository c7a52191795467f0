// A provider's traffic figures, as its `subscription-userinfo` response header reports
// them, and the one request that asks for that header.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.h"
#include "desktop/import/http_get.h"
#include "desktop/settings/app_error.h"

namespace tarvel::imports {

// {upload, download, total, expire (as first reported), used, remaining}, each only when
// known; pieces that break the rules are ignored. No text gives an empty object.
json::Value parse_subscription_userinfo(std::optional<std::string_view> text);
// A plan without `expire` whose node list has a node named like "套餐到期：长期有效" gets
// `expire` 0 (never expires), appended last.
json::Value mark_no_expiry(json::Value usage, const std::vector<std::string>& node_names);

inline constexpr std::string_view kSubscriptionUserAgent = "clash-verge/v2.4.3";

// The GET of a subscription address: the address check, then the one request builder
// (its proxy choice and errors unchanged), then the provider's client name as User-Agent.
using SubscriptionRequest = HttpGet;
std::expected<SubscriptionRequest, settings::AppError> subscription_request(std::string_view url);

// Sends the request and reads only the final response's headers: its
// `subscription-userinfo` (empty when missing). A transport failure, a status of 400 or
// more, or more than `overall_seconds` in all is an error.
std::expected<std::string, settings::AppError> fetch_subscription_userinfo(const SubscriptionRequest& request,
                                                                          double overall_seconds);

}  // namespace tarvel::imports
