// A downloaded subscription committed to the settings (subscribe, refresh, edit, or a
// held-back update applied), and the page's query for one subscription's edit fields.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/json/value.h"
#include "desktop/settings/app_error.h"

namespace tarvel::api {

class DesktopApi;

inline constexpr std::string_view kSubscriptionUpdated = "订阅已更新";

// Merges `download` ({nodes, skipped, usage, provider_info}) into a copy of the settings
// and commits it; once committed, a held-back update of that subscription is dropped. A
// failure leaves the settings and the held-back updates as they were.
std::expected<void, settings::AppError> update_subscription(DesktopApi& api, const std::string& url,
                                                            const std::string& name, const json::Value& download,
                                                            const std::optional<json::Value>& edit_id);

// Keeps (`download`) or drops (none) the held-back update of `id`; an entry that comes or
// goes raises the configuration revision and announces it, a replaced one does neither.
void record_pending_update(DesktopApi& api, const std::string& id, std::optional<json::Value> download);

// {"id", "url", "name"} of the subscription whose `id` equals the payload's `id`; an empty
// name gives the address's host.
std::expected<json::Value, settings::AppError> read_subscription_detail(DesktopApi& api, const json::Value& payload);

}  // namespace tarvel::api
