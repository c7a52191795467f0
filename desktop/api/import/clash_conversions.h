// The conversions the local Clash import uses: paths, usage members and subscription records.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/json/value.h"
#include "desktop/settings/subscriptions.h"

namespace tarvel::api {

std::filesystem::path absolute_normalized_path(const std::filesystem::path& path);
// "name=value" per member, in order, each value as Python's str() writes it (lists and
// objects as json.dumps text).
std::vector<std::string> usage_member_texts(const json::Object& members);
// Those texts joined by ";", as a provider's subscription-userinfo header would be.
std::string userinfo_text_from_extra(const json::Object& members);
// The typed record when the value reads as one, else the raw value.
settings::Field<settings::SubscriptionUsage> read_usage_field(const json::Value& value);

json::Value subscription_json(settings::Subscription&& subscription);

}  // namespace tarvel::api
