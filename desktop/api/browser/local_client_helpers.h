// The local Claude scan and its opener, and the conversions the local Clash import uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"
#include "desktop/settings/subscriptions.h"

namespace tarvel::api {

class DesktopApi;

inline constexpr std::string_view kCannotOpenLocation = "无法打开该位置。";

// Runs the five scan steps in order; the report is the result.
json::Value preview_local_claude(DesktopApi& api);
// Starts the program with one argument and does not wait; while elevated, unelevated
// through the desktop user's shell.
std::expected<void, settings::AppError> launch_with_argument(DesktopApi& api, const std::string& program,
                                                             const std::string& argument);

std::filesystem::path absolute_normalized_path(const std::filesystem::path& path);
// "name=value" per member, in order.
std::vector<std::string> usage_member_texts(const json::Object& members);
// Those texts joined by ";", as a provider's subscription-userinfo header would be.
std::string userinfo_text_from_extra(const json::Object& members);
// The typed record when the value reads as one, else the raw value.
settings::Field<settings::SubscriptionUsage> read_usage_field(const json::Value& value);

json::Value subscription_json(settings::Subscription&& subscription);

}  // namespace tarvel::api
